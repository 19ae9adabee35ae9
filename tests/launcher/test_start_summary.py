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


def resume(home: Path, name: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "tavelo_sync_agent", "--resume", name],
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
    assert "No dataset found" not in first.log()
    fail_source(home, str(tree), "OSError('first failure')", "PermissionError(13, 'Permission denied')")

    second = Agent(home, empty, run=2)
    second.wait_for_log(f"No dataset found in {empty}: a dataset is a folder holding a file tavelo_dataset.json.")
    summary = second.log()
    assert f"  {tree}: ERROR (backend {FOLDER_BACKEND}, root {tree})\n" in summary
    assert "    last error: PermissionError(13, 'Permission denied')\n" in summary
    assert f"    once fixed: python -m tavelo_sync_agent --resume {tree}\n" in summary
    assert "  ZN datasets: SCANNING (backend tavelo_sync_agent_native)\n" in summary
    assert f"  {empty}: SYNCING (backend {FOLDER_BACKEND}, root {empty})\n" in summary
    assert f"Syncing {tree}, of type" not in summary, "a source in ERROR is passed over"

    resumed = resume(home, str(tree))
    assert resumed.returncode == 0, resumed.stderr
    assert f"{tree} is back to work" in resumed.stdout
    # The running agent takes the source up again at its next pass.
    second.wait_for_log(f"Syncing {tree}, of type")
    assert second.stop() == 0
    assert status_of(home, str(tree)) != "ERROR"

    again = resume(home, str(tree))
    assert again.returncode == 0 and "is not in ERROR" in again.stdout and "nothing changed" in again.stdout
    unknown = resume(home, "no such source")
    assert unknown.returncode == 2
    assert unknown.stderr.count("\n") == 1 and "no sync source is named 'no such source'" in unknown.stderr
    assert not (home / "platform").exists(), "an empty TAVELO_PLATFORM_DIR counts as unset"
