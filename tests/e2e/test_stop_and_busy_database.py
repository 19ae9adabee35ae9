"""The launcher under a stop signal in the middle of a dataset, and under a user's database
client that holds the agent database: it stops at once and cleanly, and it rides the holds out.
"""

import signal
import sqlite3
import time
from contextlib import contextmanager

import pytest

from test_agent_end_to_end import (
    SYNCED,
    Agent,
    Platform,
    agent_items,
    agent_query,
    pid_file,
    wait_until,
    write_dataset,
)

STOP_WITHIN = 3


@pytest.fixture
def launch():
    """Starts launchers like Agent; any still running when the test ends is killed."""
    started = []

    def start(*args, **kwargs) -> Agent:
        started.append(Agent(*args, **kwargs))
        return started[-1]

    yield start
    for agent in started:
        if agent.process.poll() is None:
            agent.kill()


def many_files(count: int) -> dict:
    return {f"part-{number:02}.csv": f"n,v\n{number},{number * number}\n" for number in range(count)}


def uploaded_files(platform: Platform, key: str) -> int:
    return len(platform.query("SELECT f.id FROM files f JOIN datasets d ON d.uuid = f.ds_uuid WHERE d.alt_uid = ?", key))


def assert_every_file_secured_once(platform: Platform, tree, keys) -> None:
    for key in keys:
        platform.assert_holds(tree, key)
        for path in (tree / key).rglob("*"):
            if path.is_file():
                versions = platform.versions(key, path.relative_to(tree / key).as_posix())
                assert len(versions) == 1, f"{key}/{path.name}: {versions}"


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda n: n.name)
def test_a_stop_signal_mid_dataset_ends_the_agent_at_once_and_a_restart_finishes(tmp_path, launch, number):
    home, tree = tmp_path, tmp_path / "tree"
    write_dataset(tree, "many", many_files(30))
    platform = Platform(home / "platform")
    # Every remote call takes a while: the dataset of many files takes far longer than the stop may.
    first = launch(home, tree, run=1, latency=0.3)
    wait_until(lambda: uploaded_files(platform, "many") >= 3, "a few files of the dataset uploaded", first)
    signalled = time.monotonic()
    first.process.send_signal(number)
    assert first.process.wait(STOP_WITHIN + 5) == 0, first.log()
    assert time.monotonic() - signalled < STOP_WITHIN, first.log()
    assert not pid_file(home).exists()
    assert "Stopped." in first.log()
    assert "Traceback" not in first.log()
    assert ("many", 1, 0) not in agent_items(home), "a dataset cut off is not booked"

    second = launch(home, tree, run=2)
    wait_until(lambda: agent_items(home) == [("many", 1, 0)], "the dataset synced after the restart", second)
    assert_every_file_secured_once(platform, tree, ["many"])
    assert second.stop(signal.SIGTERM) == 0


# ---- a user's database client holding the agent database


@contextmanager
def agent_database_held(home, how: str):
    """A second connection on the agent database that holds a read transaction ("read") or the
    write lock ("exclusive") until the block ends."""
    connection = sqlite3.connect(home / "shared" / "sql" / "sync_agent.db", isolation_level=None, timeout=30)
    try:
        if how == "read":
            connection.execute("BEGIN")
            connection.execute("SELECT count(*) FROM parcelings").fetchall()
        else:
            connection.execute("BEGIN EXCLUSIVE")
        yield
        connection.execute("COMMIT")
    finally:
        connection.close()


def hold_while_running(agent: Agent, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert agent.process.poll() is None, f"the agent ended\n{agent.log()}"
        time.sleep(0.1)


def test_a_held_agent_database_neither_ends_the_agent_nor_disables_a_source(tmp_path, launch):
    home, tree = tmp_path, tmp_path / "tree"
    keys = [f"station-{number:02}" for number in range(12)]
    for key in keys:
        write_dataset(tree, key, {"readings.csv": f"t,v\n1,{key}\n", "notes.txt": key})
    platform = Platform(home / "platform")
    agent = launch(home, tree, run=1, latency=0.1, verbose=True)
    agent.wait_for_log(SYNCED)

    # A database browser keeps a read transaction open while the agent syncs on.
    with agent_database_held(home, "read"):
        before = len(agent.synced())
        hold_while_running(agent, 40)
        assert len(agent.synced()) > before, "the agent kept syncing while a reader held the database"

    # A writer holds the lock longer than the driver's default wait, in the middle of a sync.
    batch = [f"later-{number}" for number in range(3)]
    for key in batch:
        write_dataset(home / "elsewhere", key, {"data.txt": key}).rename(tree / key)
    wait_until(lambda: set(batch) & set(agent.synced()), "a dataset of the batch synced", agent)
    with agent_database_held(home, "exclusive"):
        hold_while_running(agent, 8)

    # The same while the agent idles.
    everything = keys + batch
    wait_until(lambda: sorted(agent_items(home)) == [(key, 1, 0) for key in sorted(everything)], "all synced", agent)
    idle = f"No new items to sync from {tree.resolve()}."
    agent.wait_for_log(idle, count=agent.log().count(idle) + 1)
    with agent_database_held(home, "exclusive"):
        hold_while_running(agent, 8)
    write_dataset(home / "elsewhere", "after-lock", {"data.txt": "late"}).rename(tree / "after-lock")
    everything.append("after-lock")
    wait_until(lambda: "after-lock" in agent.synced(), "the dataset added after the lock", agent)

    assert agent.process.poll() is None
    assert sorted(agent.synced()) == sorted(everything), "every dataset synced once"
    assert agent_query(home, "SELECT name FROM feedsets WHERE status = 'ERROR'") == []
    assert agent_query(home, "SELECT status FROM sync_status") != [("ERROR",)]
    assert agent_query(home, "SELECT id FROM sync_source_errors") == []
    assert agent_query(home, "SELECT id FROM sync_status_errors") == []
    assert_every_file_secured_once(platform, tree, everything)
    assert agent.stop(signal.SIGTERM) == 0
