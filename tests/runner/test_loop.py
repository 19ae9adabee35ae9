"""The sync loop over several cycles, with the real stores, stand-ins and test backends."""

import asyncio
import logging
import os
import signal
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

import tavelo_sync_agent.run as run
from runner_support import add_source, loop_state, record_text, source_and_items, source_errors
from tavelo_client.remote.errors.tokens import TokenRevoked
from tavelo_client.sync.sync_scopes import fail_sync_scopes, sync_scopes_calls
from tavelo_sync_agent.models.enums import SyncLoopStatus, SyncSourceStatus


def ticking(agent, step):
    """Every reading of the clock is `step` seconds after the one before."""

    def time():
        agent.clock.now += step
        return agent.clock.now

    return time


async def test_cycles_sync_one_item_per_pass_and_keep_the_books(agent, monkeypatch):
    user_checks = []
    monkeypatch.setattr(run, "client", SimpleNamespace(check_user_session=lambda: user_checks.append(1)))
    monkeypatch.setattr(run, "time", SimpleNamespace(time=ticking(agent, 3)))
    source = await add_source("db", "runner_database_backend", datasets=["ok-a", "raise-b", "record-c"])

    await run.sync_loop(4)

    source, items = await source_and_items(source.id)
    assert items["ok-a"].synchronized and items["ok-a"].attempts == 0
    assert "Sync finished successfully" in record_text(items["ok-a"])
    assert [items[key].attempts for key in ("raise-b", "record-c")] == [1, 1]
    assert "failed to synchronize dataset with error" in record_text(items["raise-b"])
    assert "upload failed" in record_text(items["record-c"])
    # The fourth pass finds nothing due: the failed items wait for their retry.
    assert source.status == SyncSourceStatus.SCANNING
    assert (source.items_total, source.items_synchronized, source.items_failed) == (3, 1, 2)
    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.RUNNING and status.sync_iteration == 4 and errors == []
    assert await source_errors(source.id) == []
    # Periodic tasks at 3 s steps: the user check in the first and third cycle, scopes once.
    assert len(user_checks) == 2 and sync_scopes_calls() == 1
    # Only passes without a success wait, inside the pass.
    assert agent.waits == [1, 1, 1]


@pytest.mark.parametrize(
    "dataset, warning",
    [
        ("connection-a", "No connection, waiting for 20 seconds."),
        ("full-a", "The platform's storage is full, waiting for 20 seconds."),
    ],
)
async def test_a_connection_error_reports_no_connection_and_leaves_the_item_as_queued(agent, caplog, dataset, warning):
    source = await add_source("db", "runner_database_backend", datasets=[dataset])

    await run.sync_loop(1)

    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.NO_CONNECTION and errors == []
    assert agent.waits == [20]
    assert [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING] == [warning]
    source, items = await source_and_items(source.id)
    assert not items[dataset].synchronized and items[dataset].attempts == 0
    assert items[dataset].sync_record is None
    assert await source_errors(source.id) == []


@pytest.mark.parametrize(
    "failure, loop_status, waits",
    [
        # Tolerated: one warning, the pass still runs (and syncs nothing: idle wait).
        (TokenRevoked("revoked"), SyncLoopStatus.RUNNING, [1]),
        # Anything else ends the cycle's work; the next cycle only idles.
        (RuntimeError("scopes broke"), SyncLoopStatus.ERROR, [1, 1]),
    ],
)
async def test_scope_synchronisation_failures(agent, caplog, failure, loop_status, waits):
    fail_sync_scopes(failure)
    await run.sync_loop(2 if loop_status is SyncLoopStatus.ERROR else 1)

    status, errors = await loop_state()
    assert status.status is loop_status
    assert agent.waits == waits
    if loop_status is SyncLoopStatus.ERROR:
        assert status.sync_iteration == 1  # the idle cycle took no number
        assert [(e.sync_iteration, e.log_exception) for e in errors] == [(1, "RuntimeError('scopes broke')")]
        assert "scopes broke" in errors[0].log_traceback and "Sync loop broken!" in caplog.text
    else:
        assert errors == []
        assert "Token during sync_scopes is invalid or user not logged in" in caplog.text


async def test_an_error_before_the_first_iteration_is_recorded_under_zero(agent, monkeypatch):
    class BrokenSettings:
        def load(self):
            raise OSError("settings unreadable")

    monkeypatch.setattr(run, "get_user_settings", BrokenSettings)
    await run.sync_loop(1)

    status, errors = await loop_state()
    assert status.status is SyncLoopStatus.ERROR
    assert [(e.sync_iteration, e.log_exception) for e in errors] == [(0, "OSError('settings unreadable')")]


async def test_stopped_status_idles_without_an_iteration(agent):
    from tavelo_sync_agent.crud.sync_status import crud_sync_status

    async with agent.session() as session:
        await crud_sync_status.update_status(session, SyncLoopStatus.STOPPED)
    await run.sync_loop(2)

    status, _ = await loop_state()
    assert status.status is SyncLoopStatus.STOPPED and status.sync_iteration == 0
    assert agent.waits == [1, 1] and sync_scopes_calls() == 0


async def test_a_failing_default_source_is_logged_and_the_loop_starts(agent, monkeypatch, caplog):
    async def broken():
        raise RuntimeError("no default")

    monkeypatch.setattr(run, "init_feedsets", broken)
    await run.sync_loop(1)
    assert caplog.text.count("Failed to initialize feedsets") == 1
    status, _ = await loop_state()
    assert status.sync_iteration == 1


# ---- across processes

CHILD = textwrap.dedent(
    """
    import asyncio, site, sys
    site.addsitedir(sys.argv[1])
    import tavelo_sync_agent.run as run
    import tavelo_sync_agent.sologuard as sologuard
    sologuard.write_pid()
    asyncio.run(run.sync_loop(int(sys.argv[2])))
    """
)


def child_environment(fresh_db, markers):
    environment = dict(os.environ)
    environment["SYNC_AGENT_DATABASE_URL"] = f"sqlite+aiosqlite:///{fresh_db}/nested/sql/sync_agent.db"
    environment["RUNNER_TEST_MARKERS"] = str(markers)
    return environment


async def wait_for(path, process=None, seconds=60.0):
    for _ in range(int(seconds / 0.02)):
        if path.exists():
            return
        assert process is None or process.poll() is None, "the child process ended early"
        await asyncio.sleep(0.02)
    raise AssertionError(f"{path} did not appear")


@pytest.fixture
def lock_file(monkeypatch):
    import tavelo_sync_agent.sologuard as sologuard

    monkeypatch.setattr(run, "should_continue_running", sologuard.should_continue_running)
    yield sologuard.get_state_file()
    sologuard.clear_pid_file()


async def test_a_newer_process_writing_its_id_ends_the_loop(agent, lock_file, test_backends, fresh_db, markers):
    import tavelo_sync_agent.sologuard as sologuard

    sologuard.write_pid()
    seen = []

    async def sleep(seconds):
        seen.append(seconds)
        await asyncio.sleep(0.01)

    run.asyncio = SimpleNamespace(sleep=sleep)  # restored by the agent fixture's monkeypatch
    loop = asyncio.ensure_future(run.sync_loop(0))
    while not seen:
        await asyncio.sleep(0.01)
    newer = subprocess.run([sys.executable, "-c", "import tavelo_sync_agent.sologuard as s; s.write_pid()"],
                           env=child_environment(fresh_db, markers), check=True)
    await asyncio.wait_for(loop, timeout=30)
    assert newer.returncode == 0 and seen
    assert lock_file.read_text() != str(os.getpid())


async def test_an_item_interrupted_by_a_kill_is_booked_once_after_a_restart(
    agent, lock_file, test_backends, fresh_db, markers
):
    source = await add_source("db", "runner_database_backend", datasets=["block-a"])
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(test_backends.path), "1"],
                             env=child_environment(fresh_db, markers))
    try:
        await wait_for(markers / "block-a", child)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    _, items = await source_and_items(source.id)
    assert not items["block-a"].synchronized and items["block-a"].attempts == 0

    (markers / "release").write_text("")
    import tavelo_sync_agent.sologuard as sologuard

    sologuard.write_pid()
    await run.sync_loop(2)

    source, items = await source_and_items(source.id)
    assert items["block-a"].synchronized and items["block-a"].attempts == 0
    assert source.items_synchronized == 1
