"""The start summary lists every stored source, names the reason of one in ERROR, and says
when a pass finds no dataset; --resume puts a source in ERROR back to work, also while an
agent runs."""

import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

DRIVER = Path(__file__).resolve().parents[1] / "e2e" / "agent_driver.py"
TIMEOUT = 60
FOLDER_BACKEND = "tavelo_sync_agent_folderbase"


def environment(home: Path) -> dict:
    # Empty variables count as unset: the state lands in the default places below the shared folder.
    return {
        **os.environ,
        "TAVELO_SHARED_DATA_DIR": str(home / "shared"),
        "SYNC_AGENT_DATABASE_URL": "",
        "TAVELO_PLATFORM_DIR": "",
        "TAVELO_PLATFORM_LATENCY": "",
        "PYTHONUNBUFFERED": "1",
    }


class Agent:
    def __init__(self, home: Path, folder: Path, run: int):
        self.output = home / f"agent-{run}.log"
        with open(self.output, "wb") as sink:
            self.process = subprocess.Popen(
                [sys.executable, str(DRIVER), str(folder), "--verbose"],
                cwd=home,
                env=environment(home),
                stdout=sink,
                stderr=subprocess.STDOUT,
            )

    def log(self) -> str:
        return self.output.read_text(errors="replace")

    def wait_for_log(self, text: str) -> None:
        deadline = time.monotonic() + TIMEOUT
        while text not in self.log():
            if time.monotonic() > deadline or self.process.poll() is not None:
                pytest.fail(f"Timed out waiting for {text!r}\n--- agent log ---\n{self.log()}")
            time.sleep(0.05)

    def stop(self) -> int:
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(TIMEOUT)


def launcher_once(home: Path, *arguments: str) -> subprocess.CompletedProcess:
    """The launcher with an option that acts and exits (--resume, --remove)."""
    return subprocess.run(
        [sys.executable, "-m", "tavelo_sync_agent", *arguments],
        cwd=home,
        env=environment(home),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def agent_database(home: Path) -> sqlite3.Connection:
    return sqlite3.connect(home / "shared" / "sql" / "sync_agent.db", timeout=30)


def fail_source(home: Path, name: str, *messages: str) -> None:
    """What the loop leaves behind when a source fails: status ERROR and its error records."""
    with agent_database(home) as connection:
        (source_id,) = connection.execute("SELECT id FROM feedsets WHERE name = ?", (name,)).fetchone()
        connection.execute("UPDATE feedsets SET status = 'ERROR' WHERE id = ?", (source_id,))
        connection.executemany(
            "INSERT INTO sync_source_errors (sync_source_id, sync_iteration, log_exception, viewed)"
            " VALUES (?, 1, ?, 0)",
            [(source_id, message) for message in messages],
        )
    connection.close()


def status_of(home: Path, name: str) -> str:
    with agent_database(home) as connection:
        (status,) = connection.execute("SELECT status FROM feedsets WHERE name = ?", (name,)).fetchone()
    connection.close()
    return status


def test_the_summary_names_sources_and_their_last_error_and_resume_puts_one_back(tmp_path):
    home = tmp_path
    tree = home / "tree"
    (tree / "one").mkdir(parents=True)
    (tree / "one" / "tavelo_dataset.json").write_text("{}")
    (tree / "one" / "data.txt").write_text("x")
    empty = home / "empty"
    empty.mkdir()

    first = Agent(home, tree, run=1)
    first.wait_for_log(f"Synced one from {tree}.")
    assert first.stop() == 0
    assert f"No dataset found in {tree}" not in first.log()
    # The default source, which the loop makes at its start, is listed on a first start too.
    assert "  ZN datasets: SYNCING (backend tavelo_sync_agent_native)\n" in first.log()
    assert f"  {tree}: SYNCING (backend {FOLDER_BACKEND}, root {tree})  <- FOLDER\n" in first.log()
    fail_source(home, str(tree), "OSError('first failure')", "PermissionError(13, 'Permission denied')")

    second = Agent(home, empty, run=2)
    second.wait_for_log(f"No dataset found in {empty}: a dataset is a folder holding a file tavelo_dataset.json.")
    summary = second.log()
    assert f"  {tree}: ERROR (backend {FOLDER_BACKEND}, root {tree})\n" in summary
    assert f"    to stop syncing it: python -m tavelo_sync_agent --remove {tree}\n" in summary
    assert "    last error: PermissionError(13, 'Permission denied')\n" in summary
    assert f"    once fixed: python -m tavelo_sync_agent --resume {tree}\n" in summary
    assert "  ZN datasets: SCANNING (backend tavelo_sync_agent_native)\n" in summary
    assert f"  {empty}: SYNCING (backend {FOLDER_BACKEND}, root {empty})  <- FOLDER\n" in summary
    assert f"Syncing {tree}, of type" not in summary, "a source in ERROR is passed over"

    resumed = launcher_once(home, "--resume", str(tree))
    assert resumed.returncode == 0, resumed.stderr
    assert f"{tree} is back to work" in resumed.stdout
    # The running agent takes the source up again at its next pass.
    second.wait_for_log(f"Syncing {tree}, of type")
    assert second.stop() == 0
    assert status_of(home, str(tree)) != "ERROR"

    again = launcher_once(home, "--resume", str(tree))
    assert again.returncode == 0 and "is not in ERROR" in again.stdout and "nothing changed" in again.stdout
    unknown = launcher_once(home, "--resume", "no such source")
    assert unknown.returncode == 2
    assert unknown.stderr.count("\n") == 1 and "no sync source is named 'no such source'" in unknown.stderr
    assert not (home / "platform").exists(), "an empty TAVELO_PLATFORM_DIR counts as unset"


def test_remove_stops_syncing_the_folder_of_an_earlier_start_and_keeps_what_it_synced(tmp_path):
    home = tmp_path
    old, new = home / "old", home / "new"
    (old / "one").mkdir(parents=True)
    (old / "one" / "tavelo_dataset.json").write_text("{}")
    (old / "one" / "data.txt").write_text("x")
    new.mkdir()
    first = Agent(home, old, run=1)
    first.wait_for_log(f"Synced one from {old}.")
    assert first.stop() == 0

    second = Agent(home, new, run=2)
    second.wait_for_log(f"No dataset found in {new}")
    assert f"  {old}: SYNCING (backend {FOLDER_BACKEND}, root {old})\n" in second.log()
    assert f"    to stop syncing it: python -m tavelo_sync_agent --remove {old}\n" in second.log()
    assert f"Syncing {old}, of type" in second.log(), "the earlier folder is synced too"

    removed = launcher_once(home, "--remove", str(old))
    assert removed.returncode == 0, removed.stderr
    assert removed.stdout == (
        f"{old} is removed, with its 1 item and its error records: no agent syncs it any more"
        " (a running one from its next pass on); what it synced stays on the platform.\n"
    )
    # Two more passes of the running agent: the first may have listed the source before it went.
    visits = second.log().count(f"Syncing {new}, of type")
    deadline = time.monotonic() + TIMEOUT
    while second.log().count(f"Syncing {new}, of type") < visits + 2:
        assert time.monotonic() < deadline and second.process.poll() is None, second.log()
        time.sleep(0.05)
    passes = second.log().split(f"Syncing {new}, of type")
    assert f"Syncing {old}, of type" not in passes[-1], "the removed source is passed over"
    assert second.stop() == 0

    with agent_database(home) as connection:
        assert connection.execute("SELECT name FROM feedsets WHERE name = ?", (str(old),)).fetchall() == []
        assert connection.execute('SELECT "dataIdentifier" FROM parcelings').fetchall() == []
    connection.close()
    with sqlite3.connect(home / "shared" / "platform" / "platform.db") as platform:
        assert platform.execute("SELECT alt_uid FROM datasets").fetchall() == [("one",)]
    platform.close()
    again = launcher_once(home, "--remove", str(old))
    assert again.returncode == 2
    assert again.stderr.count("\n") == 1 and f"--remove: no sync source is named {str(old)!r}" in again.stderr
