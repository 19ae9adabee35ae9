"""The loop-status store, the manifest read from the queue, and the loop-status revision."""

import os
import sqlite3
from types import SimpleNamespace

import pytest
import sqlalchemy as sa
from alembic import command
from alembic.config import Config

import tavelo_sync_agent
import tavelo_sync_agent.crud.manifest as manifest
import tavelo_sync_agent.db as db
from tavelo_sync_agent.crud.manifest import crud_manifest
from tavelo_sync_agent.crud.sync_status import crud_sync_status
from tavelo_sync_agent.models import Feedsets, Parcelings, SyncStatus
from tavelo_sync_agent.models.enums import SyncLoopStatus

MIGRATIONS = os.path.dirname(tavelo_sync_agent.__file__) + "/migrations"


@pytest.fixture
async def session(fresh_db):
    async with db.get_db_session_context() as session:
        yield session


async def test_status_is_created_running_once(session):
    created = await crud_sync_status.get_or_create_status(session)
    again = await crud_sync_status.get_or_create_status(session)

    assert created.status is SyncLoopStatus.RUNNING and again.status is SyncLoopStatus.RUNNING
    assert await session.scalar(sa.select(sa.func.count()).select_from(SyncStatus)) == 1


@pytest.mark.parametrize("status", list(SyncLoopStatus))
async def test_written_status_is_read_back_as_the_member(session, status):
    written = await crud_sync_status.update_status(session, status)
    read = await crud_sync_status.get_or_create_status(session)

    assert written.status is status and read.status is status


async def test_status_written_by_another_session_is_seen(session):
    await crud_sync_status.get_or_create_status(session)
    async with db.get_db_session_context() as other:
        await crud_sync_status.update_status(other, SyncLoopStatus.STOPPED)

    assert (await crud_sync_status.get_or_create_status(session)).status is SyncLoopStatus.STOPPED


async def test_iterations_count_from_one_and_go_on_across_sessions(session):
    assert [await crud_sync_status.increment_sync_iteration(session) for _ in range(3)] == [1, 2, 3]
    await crud_sync_status.update_status(session, SyncLoopStatus.ERROR)
    async with db.get_db_session_context() as later_run:
        assert await crud_sync_status.increment_sync_iteration(later_run) == 4
        status = await crud_sync_status.get_or_create_status(later_run)
    assert (status.status, status.sync_iteration) == (SyncLoopStatus.ERROR, 4)


async def test_writes_commit_by_themselves(fresh_db):
    async with db.get_db_session_context() as session:
        await crud_sync_status.increment_sync_iteration(session)
        await crud_sync_status.update_status(session, SyncLoopStatus.NO_CONNECTION)
        await crud_sync_status.add_sync_status_error(session, 1, ValueError("x"))
        await session.rollback()
    async with db.get_db_session_context() as session:
        status = await crud_sync_status.get_or_create_status(session)
        errors = await crud_sync_status.list_sync_status_errors(session)
    assert (status.status, status.sync_iteration, len(errors)) == (SyncLoopStatus.NO_CONNECTION, 1, 1)


async def test_error_records_keep_what_was_given_in_order(session):
    try:
        raise KeyError("source")
    except KeyError as error:
        await crud_sync_status.add_sync_status_error(session, 3, error, log_traceback="Traceback ...")
    await crud_sync_status.add_sync_status_error(session, None, RuntimeError("early"), "at start")

    records = await crud_sync_status.list_sync_status_errors(session)

    assert [
        (r.sync_iteration, r.log_exception, r.log_context, r.log_traceback, r.viewed) for r in records
    ] == [
        (3, "KeyError('source')", None, "Traceback ...", False),
        (None, "RuntimeError('early')", "at start", None, False),
    ]
    assert records[0].id < records[1].id


async def test_update_status_refuses_what_is_no_status(session):
    with pytest.raises(ValueError):
        await crud_sync_status.update_status(session, "PAUSED")


async def add_source(session, name: str) -> int:
    source = Feedsets(name=name, backend="backend", config_data={})
    session.add(source)
    await session.flush()
    source_id = source.id
    await session.commit()
    return source_id


async def test_manifest_is_the_sources_queue(session):
    source, other = await add_source(session, "source"), await add_source(session, "other")
    session.add_all(
        [
            Parcelings(sync_source_id=source, dataIdentifier="a/1", syncPriority=100.5),
            Parcelings(sync_source_id=source, dataIdentifier="a/2", syncPriority=200.0, synchronized=True),
            Parcelings(sync_source_id=other, dataIdentifier="a/1", syncPriority=7.0),
        ]
    )
    await session.commit()

    assert await crud_manifest.read_manifest(session, source) == {"a/1": 100.5, "a/2": 200.0}
    assert await crud_manifest.read_manifest(session, other) == {"a/1": 7.0}
    assert await crud_manifest.read_manifest(session, 999) == {}


class BoundTo:
    """What the manifest store asks of a session: the address of its database."""

    def __init__(self, address: str):
        self.bind = SimpleNamespace(url=sa.engine.make_url(address))

    def get_bind(self):
        return self.bind


@pytest.mark.parametrize(
    "address, options",
    [
        ("sqlite+aiosqlite:///{file}", {"connect_args": {"timeout": 30}}),
        ("postgresql+asyncpg://agent@db.example/agent", {}),
    ],
    ids=["sqlite", "another database"],
)
async def test_the_manifest_read_gives_the_busy_timeout_to_sqlite_only(session, monkeypatch, address, options):
    source = await add_source(session, "source")
    session.add(Parcelings(sync_source_id=source, dataIdentifier="a/1", syncPriority=1.0))
    await session.commit()
    agent_file = sa.engine.make_url(db.DATABASE_URL).database
    created = []

    def create_engine(url, poolclass, **options):
        created.append((url.get_backend_name(), options))
        return sa.create_engine(f"sqlite:///{agent_file}", poolclass=poolclass)  # the same rows

    monkeypatch.setattr(manifest, "create_engine", create_engine)
    manifest_read = await crud_manifest.read_manifest(BoundTo(address.format(file=agent_file)), source)

    assert dict(manifest_read) == {"a/1": 1.0}
    assert [options_given for _, options_given in created] == [options]


async def test_a_manifest_read_that_finds_the_agent_database_locked_says_whose_it_is(session, monkeypatch):
    source = await add_source(session, "source")
    monkeypatch.setattr(manifest, "BUSY_TIMEOUT_SECONDS", 0)
    await db.ENGINE.dispose()  # an exclusive hold of a database in WAL mode needs it closed elsewhere
    holder = sqlite3.connect(sa.engine.make_url(db.DATABASE_URL).database, isolation_level=None)
    try:
        holder.execute("PRAGMA locking_mode = EXCLUSIVE")
        holder.execute("BEGIN EXCLUSIVE")
        manifest_read = await crud_manifest.read_manifest(session, source)
        with pytest.raises(sa.exc.OperationalError, match="database is locked") as info:
            len(manifest_read)
    finally:
        holder.close()
    assert info.value.from_agent_database is True


def alembic_config(connection) -> Config:
    config = Config()
    config.attributes["connection"] = connection
    config.set_main_option("script_location", MIGRATIONS)
    return config


def test_loop_status_revision_upgrades_a_database_of_the_first(tmp_path):
    engine = sa.create_engine(f"sqlite+pysqlite:///{tmp_path / 'sync_agent.db'}")
    try:
        with engine.begin() as connection:
            command.upgrade(alembic_config(connection), "0001")
            connection.exec_driver_sql(
                "INSERT INTO feedsets (name, backend, status, autoassign_scope_mapping, items_total,"
                " items_synchronized, items_failed, items_unmapped_scope_count)"
                " VALUES ('kept', 'backend', 'SYNCING', 0, 0, 0, 0, 0)"
            )
        with engine.begin() as connection:
            command.upgrade(alembic_config(connection), "0002")
        with engine.begin() as connection:
            connection.exec_driver_sql("INSERT INTO sync_status (id, status, sync_iteration) VALUES (1, 'RUNNING', 0)")
            connection.exec_driver_sql("INSERT INTO sync_status_errors (log_exception) VALUES ('E()')")
            assert connection.exec_driver_sql("SELECT name FROM feedsets").scalar() == "kept"
            assert connection.exec_driver_sql("SELECT viewed FROM sync_status_errors").scalar() == 0
            with pytest.raises(sa.exc.IntegrityError):
                connection.exec_driver_sql("INSERT INTO sync_status (id, status, sync_iteration) VALUES (2, 'RUNNING', 0)")
    finally:
        engine.dispose()
