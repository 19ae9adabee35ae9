"""The stand-in's databases when two processes (two agents started together) open a new
folder at the same moment: the second waits for the first's tables and finds them, and a user
new to the platform gets a token from both."""

import sqlite3
import threading

import pytest
import sqlalchemy as sa

from tavelo_client.local.database import LOCAL_DATABASE, LocalBase
from tavelo_client.platform_store.accounts import authenticate, register_user
from tavelo_client.platform_store.database import PLATFORM_DATABASE, PlatformBase, platform_database_path


def tables_created_and_held(path, metadata, created, release):
    """The other process: its tables created in a transaction that holds the write lock until
    `release` is set."""
    engine = sa.create_engine(f"sqlite:///{path}")
    try:
        with engine.connect() as connection:
            connection.exec_driver_sql("BEGIN IMMEDIATE")
            metadata.create_all(connection)
            created.set()
            release.wait(10)
            connection.commit()
    finally:
        engine.dispose()


@pytest.mark.parametrize("database, metadata", [(PLATFORM_DATABASE, PlatformBase.metadata),
                                                (LOCAL_DATABASE, LocalBase.metadata)],
                         ids=["platform", "local"])
# A file the other process has switched to write-ahead logging already, as the stand-in keeps
# them, or one it has just made and still holds in SQLite's first mode, which refuses the
# switch at once while it is locked.
@pytest.mark.parametrize("journal_mode", ["wal", "delete"])
def test_tables_another_process_is_creating_are_waited_for_and_found(database, metadata, journal_mode):
    database.dispose()
    path = database.path()
    path.parent.mkdir(parents=True, exist_ok=True)
    database.engine()  # every table declared, as the other process has them
    database.dispose()
    path.unlink()
    with sqlite3.connect(path) as connection:
        connection.execute(f"PRAGMA journal_mode={journal_mode}")
    connection.close()
    created, release = threading.Event(), threading.Event()
    other = threading.Thread(target=tables_created_and_held, args=(path, metadata, created, release))
    other.start()
    try:
        assert created.wait(10)
        threading.Timer(0.5, release.set).start()
        with database.engine().connect() as connection:
            tables = set(sa.inspect(connection).get_table_names())
    finally:
        release.set()
        other.join()
    assert tables == set(metadata.tables)


def test_a_new_user_issued_a_token_by_two_processes_at_once_holds_the_later():
    def other_process_first(connection, cursor, statement, *args):
        if statement.startswith("INSERT INTO users") and not issued_elsewhere:
            issued_elsewhere.append(True)
            with sqlite3.connect(platform_database_path()) as other:
                other.execute("INSERT INTO users (sub, token_sha256, revoked) VALUES ('new', 'other', 0)")
            other.close()

    issued_elsewhere = []
    engine = PLATFORM_DATABASE.engine()
    sa.event.listen(engine, "before_cursor_execute", other_process_first)
    try:
        register_user("new", "token of this process")
    finally:
        sa.event.remove(engine, "before_cursor_execute", other_process_first)
    assert issued_elsewhere
    authenticate("new", "token of this process")
