"""The agent's main job, end to end: the launcher runs as a separate process on a temporary
tree of datasets and syncs it into a platform stand-in folder of the test's own; the test
reads the outcome where a user would, in platform.db, the stored bytes and the agent database."""

import hashlib
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

DRIVER = Path(__file__).with_name("agent_driver.py")
INFO_FILE = "tavelo_dataset.json"
SYNCED = "tavelo_sync_agent.run: Synced "
TIMEOUT = 60


def write_dataset(root: Path, key: str, files: dict) -> Path:
    folder = root / key
    for relative, content in {INFO_FILE: "{}", **files}.items():
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        (folder / relative).write_bytes(content if isinstance(content, bytes) else content.encode())
    return folder


def md5_of(path: Path) -> str:
    return hashlib.md5(path.read_bytes()).hexdigest()


def wait_until(condition, what: str, agent=None):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if agent is not None and agent.process.poll() is not None:
            break
        time.sleep(0.05)
    log = agent.log() if agent is not None else ""
    pytest.fail(f"Timed out waiting for {what}\n--- agent log ---\n{log}")


class Agent:
    """One launcher process; its console output goes to a file the test reads."""

    def __init__(self, home: Path, tree: Path, run: int, latency: float = 0, verbose: bool = False):
        self.home = home
        self.output = home / f"agent-{run}.log"
        environment = {
            **os.environ,
            "TAVELO_SHARED_DATA_DIR": str(home / "shared"),
            "TAVELO_PLATFORM_DIR": str(home / "platform"),
            "TAVELO_PLATFORM_LATENCY": str(latency),
            "PYTHONUNBUFFERED": "1",
        }
        environment.pop("SYNC_AGENT_DATABASE_URL", None)
        with open(self.output, "wb") as sink:
            # Started outside the checkout, so the installed package is the one imported.
            self.process = subprocess.Popen(
                [sys.executable, str(DRIVER)] + [str(tree)] * (tree is not None) + ["--verbose"] * verbose,
                cwd=home,
                env=environment,
                stdout=sink,
                stderr=subprocess.STDOUT,
            )

    def log(self) -> str:
        return self.output.read_text(errors="replace")

    def synced(self) -> list:
        return [line.split(SYNCED, 1)[1].split(" from ", 1)[0] for line in self.log().splitlines() if SYNCED in line]

    def wait_for_log(self, text: str, count: int = 1) -> None:
        wait_until(lambda: self.log().count(text) >= count, repr(text), self)

    def stop(self, number: int = signal.SIGINT) -> int:
        self.process.send_signal(number)
        return self.process.wait(TIMEOUT)

    def kill(self) -> None:
        self.process.kill()
        self.process.wait(TIMEOUT)


class Platform:
    """What the platform stand-in holds, read with plain SQLite as a user would."""

    def __init__(self, folder: Path):
        self.folder = folder

    def query(self, sql: str, *parameters):
        if not (self.folder / "platform.db").exists():
            return []
        with sqlite3.connect(self.folder / "platform.db", timeout=30) as connection:
            try:
                return connection.execute(sql, parameters).fetchall()
            except sqlite3.OperationalError as error:
                # The agent creates the tables a moment after the file.
                if "no such table" in str(error):
                    return []
                raise

    def datasets(self) -> dict:
        return dict(self.query("SELECT alt_uid, uuid FROM datasets"))

    def versions(self, alt_uid: str, name: str) -> list:
        return self.query(
            "SELECT f.uuid, f.version_id, f.status, f.md5_checksum FROM files f JOIN datasets d ON d.uuid = f.ds_uuid"
            " WHERE d.alt_uid = ? AND f.name = ? ORDER BY f.id",
            alt_uid,
            name,
        )

    def stored_bytes(self, file_uuid: str, version_id: int) -> bytes:
        return (self.folder / "files" / file_uuid / str(version_id)).read_bytes()

    def assert_holds(self, tree: Path, key: str) -> None:
        """Every file of the dataset folder is stored with its checksum as its latest secured version."""
        folder = tree / key
        for path in folder.rglob("*"):
            if not path.is_file() or any(part.startswith(".") for part in path.relative_to(folder).parts):
                continue
            versions = self.versions(key, path.relative_to(folder).as_posix())
            assert versions, f"{key}/{path.name} was not uploaded"
            file_uuid, version_id, status, md5 = versions[-1]
            assert (status, md5) == ("secured", md5_of(path))
            assert self.stored_bytes(file_uuid, version_id) == path.read_bytes()


def agent_query(home: Path, sql: str) -> list:
    with sqlite3.connect(home / "shared" / "sql" / "sync_agent.db", timeout=30) as connection:
        return connection.execute(sql).fetchall()


def agent_items(home: Path) -> list:
    return agent_query(home, 'SELECT "dataIdentifier", synchronized, attempts FROM parcelings')


def pid_file(home: Path) -> Path:
    return home / "shared" / "service" / "sync_agent.pid"


@pytest.fixture
def home(tmp_path):
    return tmp_path


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    write_dataset(root, "ocean/buoy-1", {"readings.csv": "t,v\n1,2\n", "raw/part.bin": os.urandom(2048)})
    write_dataset(root, "ocean/buoy-2", {"readings.csv": "t,v\n3,4\n", ".hidden": "not uploaded"})
    write_dataset(root, "soil", {"samples.json": "[1, 2, 3]"})
    # A folder name in another encoding than UTF-8: passed over, the rest syncs.
    write_dataset(root, os.fsdecode(b"latin-\xe9"), {"data.txt": "x"})
    return root


KEYS = ["ocean/buoy-1", "ocean/buoy-2", "soil"]


def test_syncs_the_tree_requeues_an_edit_and_recovers_from_a_lost_connection(home, tree):
    platform = Platform(home / "platform")
    agent = Agent(home, tree, run=1)
    agent.wait_for_log(SYNCED, count=3)
    assert sorted(agent.synced()) == KEYS
    assert sorted(platform.datasets()) == KEYS
    assert "not valid UTF-8: 'latin-\\udce9'" in agent.log()
    for key in KEYS:
        platform.assert_holds(tree, key)
    assert platform.versions("ocean/buoy-2", ".hidden") == []

    edited = tree / "soil" / "samples.json"
    first = platform.versions("soil", "samples.json")
    replacement = home / "samples.json"
    replacement.write_text("[1, 2, 3, 4]")
    later = time.time() + 5
    os.utime(replacement, (later, later))
    replacement.replace(edited)
    wait_until(lambda: "soil" in agent.synced()[3:], "the edited dataset synced again", agent)
    second = platform.versions("soil", "samples.json")
    assert second[0] == first[0] and second[1][0] == first[0][0], "a new version of the same file"
    platform.assert_holds(tree, "soil")
    assert len(platform.versions("ocean/buoy-1", "readings.csv")) == 1

    (home / "platform" / "offline").touch()
    agent.wait_for_log("No connection, waiting for 20 seconds.")
    # Moved in whole, so the watcher reports it once, complete.
    write_dataset(home / "elsewhere", "late", {"notes.txt": "written while offline"}).rename(tree / "late")
    (home / "platform" / "offline").unlink()
    wait_until(lambda: "late" in agent.synced(), "the dataset written while offline", agent)
    platform.assert_holds(tree, "late")
    wait_until(lambda: all(synchronized for _, synchronized, _ in agent_items(home)), "every item synced", agent)

    assert agent.stop() == 0
    assert not pid_file(home).exists()
    assert "No new items to sync" not in agent.log(), "idle lines only with --verbose"
    assert sorted(agent_items(home)) == [(key, 1, 0) for key in sorted(KEYS + ["late"])]
    # The default source of the native backend has nothing to do on an empty local database.
    assert agent_query(home, "SELECT name, status FROM feedsets WHERE name = 'ZN datasets'") == [
        ("ZN datasets", "SCANNING")
    ]


def test_a_restart_after_kill_mid_upload_finishes_the_dataset_and_syncs_nothing_else(home, tree):
    platform = Platform(home / "platform")
    pending = "SELECT d.alt_uid FROM files f JOIN datasets d ON d.uuid = f.ds_uuid WHERE f.status = 'pending'"
    # Every remote call takes a while, so the upload of a file lasts long enough to be cut.
    first = Agent(home, tree, run=1, latency=0.3)
    interrupted = wait_until(lambda: platform.query(pending), "an upload in progress", first)[0][0]
    first.kill()
    synced_before = first.synced()
    assert interrupted not in synced_before

    second = Agent(home, tree, run=2, verbose=True)
    all_synced = lambda: sorted(agent_items(home)) == [(key, 1, 0) for key in KEYS]  # noqa: E731
    wait_until(all_synced, "every item synced", second)
    # Two more passes in which the folder's source finds nothing to do.
    idle = f"No new items to sync from {tree.resolve()}."
    second.wait_for_log(idle, count=second.log().count(idle) + 2)
    assert sorted(synced_before + second.synced()) == KEYS, "every dataset synced once"
    for key in KEYS:
        platform.assert_holds(tree, key)
        for path in (tree / key).rglob("*"):
            if path.is_file() and not path.name.startswith("."):
                assert len(platform.versions(key, path.relative_to(tree / key).as_posix())) == 1
    assert len(platform.query("SELECT uuid FROM datasets")) == len(KEYS)
    assert sorted(agent_items(home)) == [(key, 1, 0) for key in KEYS]

    assert second.stop(signal.SIGTERM) == 0
    assert not pid_file(home).exists()


def test_a_newer_agent_takes_over_and_a_second_start_reuses_the_source(home, tree):
    first = Agent(home, tree, run=1)
    first.wait_for_log(SYNCED, count=len(KEYS))
    second = Agent(home, tree, run=2, verbose=True)
    assert first.process.wait(TIMEOUT) == 0
    assert "Another agent took over" in first.log()
    assert int(pid_file(home).read_text()) == second.process.pid
    # A whole pass of the newer agent: both sources visited, the folder's found empty.
    second.wait_for_log("No new items to sync from ZN datasets.", count=2)
    assert second.stop() == 0
    assert not pid_file(home).exists()
    assert second.synced() == []
    assert len(agent_query(home, "SELECT id FROM feedsets WHERE backend = 'tavelo_sync_agent_folderbase'")) == 1


def test_without_a_folder_the_sample_tree_is_written_and_synced(home):
    agent = Agent(home, None, run=1)
    sample = home / "shared" / "sample_datasets"
    agent.wait_for_log(SYNCED, count=3)
    assert f"Platform store:       {home / 'platform' / 'platform.db'}" in agent.log()
    keys = sorted(agent.synced())
    assert keys == ["soil-samples", "weather/station-north", "weather/station-south"]
    for key in keys:
        Platform(home / "platform").assert_holds(sample, key)
    assert agent.stop() == 0
    assert not pid_file(home).exists()


@pytest.mark.parametrize("kind, message", [("missing", "does not exist"), ("file", "is not a folder")])
def test_a_folder_argument_that_is_no_folder_stops_the_launcher_and_creates_nothing(home, kind, message):
    argument = home / "argument"
    if kind == "file":
        argument.write_text("")
    environment = {**os.environ, "TAVELO_SHARED_DATA_DIR": str(home / "shared")}
    result = subprocess.run(
        [sys.executable, "-m", "tavelo_sync_agent", str(argument)],
        cwd=home,
        env=environment,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 2
    assert f"{argument} {message}." in result.stderr
    assert not (home / "shared").exists()
