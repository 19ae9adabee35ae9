"""The agent database module: address at load, one start-up, session providers."""
import asyncio
import inspect
import json
import os
import sqlite3
import subprocess
import sys
import threading
import typing

import pytest
import sqlalchemy
from sqlalchemy import select, text
from sqlalchemy.ext.asyncio import AsyncSession

import alembic.command
import tavelo_sync_agent.db as db
from tavelo_sync_agent.models import Feedsets


def test_module_is_compiled():
    assert db.__file__.endswith(".so")


# ---- the address, fixed when the module loads (fresh interpreter each) ----

LOAD_PROBE = """
import json, sys
import tavelo_client.settings.shared_data as shared
calls = []
real = shared.shared_data_dir
def counting():
    calls.append(1)
    return real()
shared.shared_data_dir = counting
if sys.argv[1] == "no-alembic":
    sys.modules["alembic"] = None
import tavelo_sync_agent.db as db
print(json.dumps({"url": db.DATABASE_URL, "calls": len(calls),
                  "engine": db.ENGINE is None, "factory": db.SESSION_LOCAL is None}))
"""


def load_in_subprocess(tmp_path, variable=None, mode="plain"):
    env = dict(os.environ, TAVELO_SHARED_DATA_DIR=str(tmp_path / "shared"))
    env.pop("SYNC_AGENT_DATABASE_URL", None)
    if variable is not None:
        env["SYNC_AGENT_DATABASE_URL"] = variable
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE, mode], env=env, cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("variable", [None, "sqlite+aiosqlite:////elsewhere/x.db", "postgresql://h/db"])
def test_address_at_load(tmp_path, variable):
    loaded = load_in_subprocess(tmp_path, variable)
    default = "sqlite+aiosqlite:///" + str(tmp_path / "shared" / "sql" / "sync_agent.db")
    assert loaded == {"url": variable or default, "calls": 1, "engine": True, "factory": True}
    assert not (tmp_path / "shared" / "sql").exists()  # the folder waits for the first session


def test_loading_needs_no_alembic_but_the_first_session_does(tmp_path):
    assert load_in_subprocess(tmp_path, mode="no-alembic")["engine"]
    script = LOAD_PROBE + """
import asyncio
async def main():
    async with db.get_db_session_context():
        pass
try:
    asyncio.run(main())
except ValueError as error:
    print(error)
"""
    env = dict(os.environ, TAVELO_SHARED_DATA_DIR=str(tmp_path / "shared"))
    out = subprocess.run([sys.executable, "-c", script, "no-alembic"], env=env, capture_output=True,
                         text=True, check=True)
    message = out.stdout.splitlines()[-1]
    assert message.startswith("Error upgrading database: ") and "alembic" in message


# ---- start-up and sessions on a temporary database ----


@pytest.fixture
def engine_calls(monkeypatch):
    """Records the address and the disposal of every synchronous engine."""
    calls = {"urls": [], "disposed": 0}
    real_create = sqlalchemy.create_engine
    real_dispose = sqlalchemy.engine.Engine.dispose

    def create(url, **options):
        # SQLite waits for another program's lock up to 30 s; nothing else is set.
        assert options == ({"connect_args": {"timeout": 30}} if url.startswith("sqlite") else {})
        calls["urls"].append(url)
        return real_create(url, **options)

    def dispose(self, *args, **kwargs):
        calls["disposed"] += 1
        return real_dispose(self, *args, **kwargs)

    monkeypatch.setattr(sqlalchemy, "create_engine", create)
    monkeypatch.setattr(sqlalchemy.engine.Engine, "dispose", dispose)
    return calls


async def count_sources():
    async with db.get_db_session_context() as session:
        return len((await session.execute(select(Feedsets))).scalars().all())


def new_source(name="source"):
    return Feedsets(name=name, backend="tavelo_sync_agent_native", config_data={})


async def test_first_session_creates_folder_migrates_and_commits(fresh_db, engine_calls):
    async with db.get_db_session_context() as session:
        assert isinstance(session, AsyncSession)
        session.add(new_source())
    assert (fresh_db / "nested" / "sql" / "sync_agent.db").is_file()
    assert engine_calls["urls"] == [f"sqlite+pysqlite:///{fresh_db}/nested/sql/sync_agent.db"]
    assert engine_calls["disposed"] == 1
    assert str(db.ENGINE.url) == db.DATABASE_URL
    assert await count_sources() == 1
    assert len(engine_calls["urls"]) == 1  # two requests, one start-up
    async with db.get_db_session_context() as session:
        tables = (await session.execute(text("select name from sqlite_master"))).scalars().all()
    assert {"feedsets", "parcelings", "parcelings_fts", "sync_source_errors"} <= set(tables)


def test_session_factory_settings(fresh_db):
    db.load_engine()
    factory = db.SESSION_LOCAL
    assert factory.kw["bind"] is db.ENGINE
    assert factory.class_ is db.AgentSession and issubclass(db.AgentSession, AsyncSession)
    assert factory.kw["autoflush"] is False and factory.kw["expire_on_commit"] is True
    first_engine = db.ENGINE
    db.load_engine()  # runs the whole start-up again and replaces both
    assert db.ENGINE is not first_engine
    asyncio.run(first_engine.dispose())


async def test_non_sqlite_address_skips_the_folder_and_keeps_the_address(fresh_db, monkeypatch, engine_calls):
    monkeypatch.setattr(db, "DATABASE_URL", "nosuchdialect://user@host/x.db")
    with pytest.raises(sqlalchemy.exc.NoSuchModuleError):
        db.load_engine()  # the engine's own error, not wrapped
    assert engine_calls["urls"] == ["nosuchdialect://user@host/x.db"]
    assert engine_calls["disposed"] == 0
    assert db.ENGINE is None and db.SESSION_LOCAL is None
    assert list(fresh_db.iterdir()) == []


async def test_folder_that_cannot_be_created_shows_as_the_upgrade_error(fresh_db, monkeypatch):
    (fresh_db / "a_file").write_text("not a folder")
    monkeypatch.setattr(db, "DATABASE_URL", f"sqlite+aiosqlite:///{fresh_db}/a_file/sql/sync_agent.db")
    with pytest.raises(ValueError, match="^Error upgrading database: .*unable to open database file"):
        await count_sources()


@pytest.mark.parametrize(
    "failure, expected",
    [(RuntimeError("broken migration"), ValueError), (KeyboardInterrupt(), KeyboardInterrupt)],
    ids=["ordinary-error-wrapped", "interrupt-unchanged"],
)
async def test_failed_migration_leaves_the_module_unprepared_and_is_retried(
    fresh_db, monkeypatch, engine_calls, failure, expected
):
    real_upgrade = alembic.command.upgrade

    def failing_upgrade(config, revision):
        raise failure

    monkeypatch.setattr(alembic.command, "upgrade", failing_upgrade)
    with pytest.raises(expected) as info:
        async with db.get_db_session_context():
            pytest.fail("no session is handed out")
    if expected is ValueError:
        assert str(info.value) == "Error upgrading database: broken migration"
        assert info.value.__context__ is failure and info.value.__cause__ is None
    else:
        assert info.value is failure
    assert engine_calls["disposed"] == 1
    assert db.ENGINE is None and db.SESSION_LOCAL is None

    monkeypatch.setattr(alembic.command, "upgrade", real_upgrade)
    assert await count_sources() == 0
    assert len(engine_calls["urls"]) == 2


@pytest.fixture
def session_calls(monkeypatch):
    """Counts commit, rollback and close of every AsyncSession."""
    calls = {"commit": 0, "rollback": 0, "close": 0}
    for name in calls:
        real = getattr(AsyncSession, name)

        def counting(self, _real=real, _name=name):
            calls[_name] += 1
            return _real(self)

        monkeypatch.setattr(AsyncSession, name, counting)
    return calls


async def test_committing_provider_rolls_back_and_raises_the_same_error(fresh_db, session_calls):
    error = LookupError("in the block")
    with pytest.raises(LookupError) as info:
        async with db.get_db_session_context() as session:
            session.add(new_source())
            await session.flush()
            raise error
    assert info.value is error
    assert session_calls == {"commit": 0, "rollback": 1, "close": 1}
    assert await count_sources() == 0


async def test_failed_commit_is_rolled_back_and_raised(fresh_db, session_calls):
    db.load_engine()
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        async with db.get_db_session_context() as session:
            session.add(new_source("same"))
            session.add(new_source("same"))
    # Rolled back by the failing commit itself, then (doing nothing more) by the provider.
    assert session_calls["rollback"] == 2 and session_calls["close"] == 1


async def test_rollback_error_goes_up_with_the_first_as_context(fresh_db, monkeypatch):
    first = LookupError("first")
    second = OSError("rollback failed")

    async def failing_rollback(self):
        raise second

    monkeypatch.setattr(AsyncSession, "rollback", failing_rollback)
    with pytest.raises(OSError) as info:
        async with db.get_db_session_context():
            raise first
    assert info.value is second
    assert second.__context__ is first


async def test_cancellation_neither_commits_nor_rolls_back(fresh_db, session_calls):
    db.load_engine()
    inside = asyncio.Event()

    async def work():
        async with db.get_db_session_context() as session:
            session.add(new_source())
            inside.set()
            await asyncio.sleep(10)

    task = asyncio.create_task(work())
    await inside.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert session_calls == {"commit": 0, "rollback": 0, "close": 1}
    assert await count_sources() == 0


async def test_plain_provider_never_commits_and_closes(fresh_db, session_calls):
    provider = db.get_db_session()
    async for session in provider:
        session.add(new_source())
        await session.flush()
    assert session_calls == {"commit": 0, "rollback": 0, "close": 1}

    provider = db.get_db_session()
    session = await anext(provider)
    session.add(new_source())
    await session.commit()  # the consumer commits itself
    await provider.aclose()
    assert session_calls["close"] == 2
    assert await count_sources() == 1


def test_providers_look_like_python_functions():
    declared = typing.AsyncGenerator[AsyncSession, None]
    assert inspect.isasyncgenfunction(db.get_db_session)
    assert db.get_db_session.__annotations__ == {"return": declared}
    assert db.get_db_session_context.__annotations__ == {"return": declared}
    assert inspect.isasyncgenfunction(db.get_db_session_context.__wrapped__)
    assert str(inspect.signature(db.load_engine)) == "()"


async def test_cpp_awaiting_session_operations_behaves_as_python(fresh_db):
    """SQLAlchemy's asyncio layer switches greenlets inside the coroutines it
    returns; awaited from C++ they must give what Python's await gives."""
    import _bridge_probe as probe

    async with db.get_db_session_context() as session:
        session.add(new_source("via C++"))
        await probe.await_method(session, "commit")
        result = await probe.await_method(session, "execute", select(Feedsets))
        source = result.scalars().one()
        await probe.await_method(session, "execute", text("update feedsets set name = 'renamed'"))
        await probe.await_method(session, "refresh", source)
        assert source.name == "renamed"
        await probe.await_method(session, "rollback")
        await probe.await_method(session, "refresh", source)
        assert source.name == "via C++"
        with pytest.raises(sqlalchemy.exc.OperationalError):
            await probe.await_method(session, "execute", text("select * from no_such_table"))
        await probe.await_method(session, "rollback")
        await probe.await_method(session, "close")
    assert await count_sources() == 1


def test_folder_names_need_not_be_text(tmp_path):
    """Paths are bytes on POSIX: an undecodable folder name still loads."""
    shared = os.fsdecode(bytes(tmp_path) + b"/shared-\xff")
    env = dict(os.environ, TAVELO_SHARED_DATA_DIR=shared)
    env.pop("SYNC_AGENT_DATABASE_URL", None)
    script = "import tavelo_sync_agent.db as db; print(ascii(db.DATABASE_URL))"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == ascii("sqlite+aiosqlite:///" + shared + "/sql/sync_agent.db")


async def test_session_is_closed_even_when_rollback_fails_at_once(fresh_db, session_calls, monkeypatch):
    def refusing_rollback(self):
        raise OSError("cannot roll back")

    monkeypatch.setattr(AsyncSession, "rollback", refusing_rollback)
    with pytest.raises(OSError):
        async with db.get_db_session_context():
            raise LookupError("first")
    assert session_calls["close"] == 1


# ---- a database that other programs use too


async def test_readers_never_hold_up_a_commit_and_writers_are_waited_for_30_s(fresh_db):
    async with db.get_db_session_context() as session:
        settings = [(await session.execute(text(f"PRAGMA {name}"))).scalar() for name in ("journal_mode", "busy_timeout")]
    assert settings == ["wal", 30_000]

    # A database browser keeps a read transaction open; the agent commits at once all the same.
    reader = sqlite3.connect(fresh_db / "nested" / "sql" / "sync_agent.db", isolation_level=None)
    try:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM feedsets").fetchall()
        async with db.get_db_session_context() as session:
            await session.execute(text("PRAGMA busy_timeout = 100"))
            session.add(new_source())
    finally:
        reader.close()
    assert await count_sources() == 1


DEFERRED_REFERENCE = [
    "PRAGMA foreign_keys = ON",
    "CREATE TABLE parent (id INTEGER PRIMARY KEY)",
    "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)",
    "INSERT INTO child (parent) VALUES (1)",
]


@pytest.mark.parametrize("failing", ["flush", "commit statement"])
async def test_a_failed_commit_leaves_the_session_rolled_back_and_usable(fresh_db, failing):
    async with db.get_db_session_context() as session:
        session.add(new_source("kept"))
        await session.commit()
        if failing == "flush":
            session.add(new_source("kept"))
        else:
            # The database itself refuses the COMMIT: a reference checked only then is broken.
            for statement in DEFERRED_REFERENCE:
                await session.execute(text(statement))
        with pytest.raises(sqlalchemy.exc.IntegrityError):
            await session.commit()
        session.add(new_source("after"))
        await session.commit()
        names = (await session.execute(select(Feedsets.name).order_by(Feedsets.name))).scalars().all()
    assert names == ["after", "kept"]


# ---- agents that start together, and whose errors are whose ----

def upgrade_held_open(path, upgraded, release):
    """Another agent's start-up: the schema upgraded in a transaction that stays open, holding the
    write lock, until `release` is set."""
    import tavelo_sync_agent
    from alembic.config import Config

    engine = sqlalchemy.create_engine(f"sqlite+pysqlite:///{path}")
    try:
        with engine.begin() as connection:
            config = Config()
            config.attributes["connection"] = connection
            config.set_main_option("script_location", os.path.dirname(tavelo_sync_agent.__file__) + "/migrations")
            alembic.command.upgrade(config, "head")
            upgraded.set()
            release.wait(10)
    finally:
        engine.dispose()


# A file the other agent has switched to write-ahead logging already, as the agent keeps it, or
# one it has just made and still holds in SQLite's first mode, which refuses the switch at once
# while it is locked.
@pytest.mark.parametrize("journal_mode", ["wal", "delete"])
async def test_an_upgrade_begun_at_the_same_moment_by_another_agent_is_waited_for(fresh_db, journal_mode):
    path = fresh_db / "nested" / "sql" / "sync_agent.db"
    path.parent.mkdir(parents=True)
    with sqlite3.connect(path) as connection:
        connection.execute(f"PRAGMA journal_mode={journal_mode}")
    connection.close()
    upgraded, release = threading.Event(), threading.Event()
    other = threading.Thread(target=upgrade_held_open, args=(path, upgraded, release))
    other.start()
    try:
        assert upgraded.wait(10)
        threading.Timer(0.5, release.set).start()
        db.load_engine()
    finally:
        release.set()
        other.join()
    assert await count_sources() == 0
    with sqlite3.connect(path) as connection:
        assert len(connection.execute("SELECT version_num FROM alembic_version").fetchall()) == 1
    connection.close()


async def test_errors_raised_by_the_agent_database_carry_its_mark(fresh_db, tmp_path):
    async with db.get_db_session_context() as session:
        with pytest.raises(sqlalchemy.exc.OperationalError) as own:
            await session.execute(text("SELECT * FROM no_such_table"))
    other = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'other.db'}")
    try:
        with other.connect() as connection, pytest.raises(sqlalchemy.exc.OperationalError) as elsewhere:
            connection.execute(text("SELECT * FROM no_such_table"))
    finally:
        other.dispose()
    assert own.value.from_agent_database is True
    assert not hasattr(elsewhere.value, "from_agent_database")
