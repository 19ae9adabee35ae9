"""The loop when its own database fails: a lock held past the timeout or a full disk is waited
out without any error record, and a real failure is reported in a session rolled back first."""

import inspect
import logging
import sqlite3
from contextlib import asynccontextmanager, contextmanager

import pytest
import sqlalchemy
from sqlalchemy.ext.asyncio import create_async_engine

import tavelo_sync_agent.run as run
from runner_support import add_source, loop_state, source_and_items, source_errors
from tavelo_sync_agent.models import Feedsets
from tavelo_sync_agent.models.enums import SyncLoopStatus, SyncSourceStatus


async def agent_database_error(cause: str) -> sqlalchemy.exc.OperationalError:
    """A real error of the agent database, raised by its own engine: the file locked by another
    connection, or full. The connection that met it is discarded with its settings."""
    import tavelo_sync_agent.db as db

    async with db.ENGINE.connect() as connection:
        try:
            if cause == "locked":
                with other_connection(db.DATABASE_URL.split(":///")[-1]) as holder:
                    holder.execute("BEGIN EXCLUSIVE")
                    await connection.exec_driver_sql("PRAGMA busy_timeout = 0")
                    await connection.exec_driver_sql("DELETE FROM parcelings")
            else:
                pages = await connection.scalar(sqlalchemy.text("PRAGMA page_count"))
                await connection.exec_driver_sql(f"PRAGMA max_page_count = {pages}")
                await connection.exec_driver_sql("CREATE TABLE blobs (content BLOB)")
        except sqlalchemy.exc.OperationalError as error:
            return error
        finally:
            await connection.invalidate()
    raise AssertionError(f"SQLite raised no error for {cause}")


@contextmanager
def other_connection(path):
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        yield connection
    finally:
        connection.close()


def other_database_error(path, cause: str) -> sqlite3.OperationalError:
    """A real error of another SQLite file, as its driver raises it."""
    with other_connection(path) as holder:
        try:
            if cause == "locked":
                holder.execute("BEGIN EXCLUSIVE")
                sqlite3.connect(path, timeout=0).execute("BEGIN EXCLUSIVE")
            else:
                holder.execute("CREATE TABLE blobs (content BLOB)")
                holder.execute("PRAGMA max_page_count = 2")
                holder.execute("INSERT INTO blobs VALUES (?)", (bytes(100_000),))
        except sqlite3.OperationalError as error:
            return error
    raise AssertionError(f"SQLite raised no error for {cause}")


class FailingOnce:
    """A store whose `operation` raises `error` at its first call."""

    def __init__(self, store, operation, error):
        self.store, self.operation, self.errors = store, operation, [error]

    def __getattr__(self, name):
        real = getattr(self.store, name)
        if name != self.operation:
            return real

        async def call(*args, **kwargs):
            if self.errors:
                raise self.errors.pop()
            return await real(*args, **kwargs)

        return call


def failing_store(store, operation):
    def patch(monkeypatch, error):
        monkeypatch.setattr(run, store, FailingOnce(getattr(run, store), operation, error))

    return patch


def failing_cycle_commit(monkeypatch, error):
    """The commit at the end of the first cycle's session fails."""
    real, errors = run.get_db_session_context, [error]

    @asynccontextmanager
    async def provider():
        async with real() as session:
            yield session
            if errors:
                raise errors.pop()

    monkeypatch.setattr(run, "get_db_session_context", provider)


@pytest.mark.parametrize("cause, message", [("locked", "database is locked"), ("full", "database or disk is full")])
@pytest.mark.parametrize(
    "where, patch, waits",
    [
        ("the booking of a synced item", failing_store("crud_parcelings", "update_sync_item"), [20]),
        ("the cycle's iteration number", failing_store("crud_sync_status", "increment_sync_iteration"), [20]),
        # The item was booked (the store commits) before the cycle's own commit failed.
        ("the cycle's commit", failing_cycle_commit, [20, 1]),
    ],
)
async def test_a_locked_or_full_agent_database_is_waited_out_without_an_error_record(
    agent, monkeypatch, caplog, cause, message, where, patch, waits
):
    source = await add_source("db", "runner_database_backend", datasets=["ok-a"])
    patch(monkeypatch, await agent_database_error(cause))

    await run.sync_loop(2)

    source, items = await source_and_items(source.id)
    assert items["ok-a"].synchronized and items["ok-a"].attempts == 0
    assert source.status != SyncSourceStatus.ERROR and await source_errors(source.id) == []
    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.RUNNING and errors == []
    assert agent.waits == waits
    warnings = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    assert warnings == [f"Local database unavailable ({message}), waiting for 20 seconds."]


def locked_through_driver(path):
    with other_connection(path) as holder:
        holder.execute("BEGIN EXCLUSIVE")
        sqlite3.connect(path, timeout=0).execute("BEGIN EXCLUSIVE")


def full_through_driver(path):
    raise other_database_error(path, "full")


async def locked_through_engine(path):
    """A backend that keeps its datasets in SQLite through SQLAlchemy, as the agent does."""
    engine = create_async_engine(f"sqlite+aiosqlite:///{path}", connect_args={"timeout": 0})
    try:
        async with engine.begin() as connection:
            await connection.exec_driver_sql("CREATE TABLE IF NOT EXISTS datasets (name TEXT)")
        with other_connection(path) as holder:
            holder.execute("BEGIN EXCLUSIVE")
            async with engine.begin() as connection:
                await connection.exec_driver_sql("INSERT INTO datasets VALUES ('a')")
    finally:
        await engine.dispose()


@pytest.mark.parametrize(
    "failing_read, message",
    [
        (locked_through_driver, "database is locked"),
        (full_through_driver, "database or disk is full"),
        (locked_through_engine, "database is locked"),
    ],
    ids=["locked, read by the driver", "full, read by the driver", "locked, read through SQLAlchemy"],
)
async def test_another_databases_trouble_is_the_failure_of_its_source(
    agent, monkeypatch, caplog, tmp_path, failing_read, message
):
    first = await add_source("first", "runner_database_backend", datasets=["ok-a"])
    second = await add_source("second", "runner_database_backend", datasets=["ok-b", "ok-c"])
    real_discovery = run.get_new_parcelings

    async def discovery(source, *args):
        if source.name == "first":
            # The backend's own database of datasets, locked or full.
            if inspect.iscoroutine(reading := failing_read(tmp_path / "datasets.db")):
                await reading
        await real_discovery(source, *args)

    monkeypatch.setattr(run, "get_new_parcelings", discovery)
    await run.sync_loop(3)

    first, _ = await source_and_items(first.id)
    assert first.status == SyncSourceStatus.ERROR
    [(iteration, error)] = await source_errors(first.id)
    assert iteration == 1 and message in error
    second, items = await source_and_items(second.id)
    assert items["ok-b"].synchronized and items["ok-c"].synchronized
    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.RUNNING and errors == []
    assert "Local database unavailable" not in caplog.text
    assert 20 not in agent.waits


async def refused_flush(session):
    """A write whose flush fails: the session refuses every statement until it is rolled back."""
    session.add(Feedsets(name="db", backend="runner_database_backend", config_data={}))
    await session.flush()


async def test_a_source_failure_is_recorded_after_its_session_is_rolled_back(agent, monkeypatch):
    source = await add_source("db", "runner_database_backend", datasets=["ok-a"])

    async def discovery(source, sync_cls, sync_config, session_sync, *args):
        await refused_flush(session_sync)

    monkeypatch.setattr(run, "get_new_parcelings", discovery)
    await run.sync_loop(1)

    source, _ = await source_and_items(source.id)
    assert source.status == SyncSourceStatus.ERROR
    [(_, error)] = await source_errors(source.id)
    assert error.startswith("IntegrityError")
    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.RUNNING and errors == []


async def test_a_loop_failure_is_recorded_after_its_session_is_rolled_back(agent, monkeypatch):
    await add_source("db", "runner_database_backend", datasets=["ok-a"])
    monkeypatch.setattr(run, "run_autoassign_scope_mappings", refused_flush)

    await run.sync_loop(1)

    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.ERROR
    assert [error.log_exception.split("(")[0] for error in errors] == ["IntegrityError"]
    assert agent.waits == [1]
