"""Main-job benchmark: the launcher syncs a generated tree of small files into a fresh platform
stand-in, against the floor of hashing and copying the same bytes.

    .venv/bin/python bench/main_job.py [FILES] [DATASETS]      default 3000 files in 30 datasets

The files are 1-30 KB of random bytes, spread over the datasets (some in subfolders). Prints,
measured in one run:
- the floor: md5 of every file plus a copy of its bytes, in files/s;
- the launcher (`python -m tavelo_sync_agent TREE`, a process of its own) from its start until
  platform.db holds every file secured, in files/s, also counted from its first secured file
  (without the start-up), and the ratio of its time per file to the floor's.
At the end every file's latest version is checked: secured, with the file's md5, and stored
bytes equal to the file's.
"""

import hashlib
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _command_line import command_line

INFO_FILE = "tavelo_dataset.json"
TIMEOUT = 600


def write_tree(root: Path, files: int, datasets: int) -> dict:
    """Writes the datasets; answers every file (its dataset key and path within it) -> its md5."""
    rng = random.Random(20260101)
    expected = {}
    for number in range(files):
        key = f"set-{number % datasets:03d}"
        relative = f"part-{number % 3}/file-{number:05d}.bin" if number % 2 else f"file-{number:05d}.bin"
        path = root / key / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        content = rng.randbytes(rng.randint(1 << 10, 30 << 10))
        path.write_bytes(content)
        expected[(key, relative)] = hashlib.md5(content).hexdigest()
    for number in range(datasets):
        # The dataset's info file is uploaded as one of its files.
        (root / f"set-{number:03d}" / INFO_FILE).write_text("{}")
        expected[(f"set-{number:03d}", INFO_FILE)] = hashlib.md5(b"{}").hexdigest()
    return expected


def floor_seconds(root: Path, paths, copies: Path) -> float:
    """md5 of every file and a copy of its bytes, as an upload of the file at least costs."""
    copies.mkdir()
    started = time.perf_counter()
    for number, (key, relative) in enumerate(paths):
        with open(root / key / relative, "rb") as source:
            content = source.read()
        hashlib.md5(content).hexdigest()
        with open(copies / str(number), "wb") as copy:
            copy.write(content)
    return time.perf_counter() - started


def secured_count(database: Path) -> int:
    if not database.exists():
        return 0
    try:
        with sqlite3.connect(database, timeout=30) as connection:
            return connection.execute("SELECT count(*) FROM files WHERE status = 'secured'").fetchone()[0]
    except sqlite3.OperationalError:  # the tables are created a moment after the file
        return 0


def run_launcher(work: Path, root: Path, files: int):
    """Seconds from the launcher's start, and from its first secured file, until every file is secured."""
    environment = {
        **os.environ,
        "TAVELO_SHARED_DATA_DIR": str(work / "shared"),
        "TAVELO_PLATFORM_DIR": str(work / "platform"),
    }
    for name in ("SYNC_AGENT_DATABASE_URL", "TAVELO_PLATFORM_LATENCY"):
        environment.pop(name, None)
    database = work / "platform" / "platform.db"
    with open(work / "agent.log", "wb") as log:
        started = time.perf_counter()
        agent = subprocess.Popen([sys.executable, "-m", "tavelo_sync_agent", str(root)], cwd=work, env=environment,
                                 stdout=log, stderr=subprocess.STDOUT)
        first = None
        try:
            while True:
                count = secured_count(database)
                now = time.perf_counter()
                if count and first is None:
                    first = (now, count)
                if count >= files:
                    break
                if agent.poll() is not None or now - started > TIMEOUT:
                    raise SystemExit(f"the launcher stopped or timed out with {count} of {files} files secured; "
                                     f"see {work / 'agent.log'}")
                time.sleep(0.05)
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(60)
    whole = now - started
    after_first = (now - first[0]) * files / max(1, files - first[1])
    return whole, after_first


def verify(platform: Path, expected: dict) -> None:
    with sqlite3.connect(platform / "platform.db") as connection:
        rows = connection.execute(
            "SELECT d.alt_uid, f.name, f.uuid, f.version_id, f.status, f.md5_checksum"
            " FROM files f JOIN datasets d ON d.uuid = f.ds_uuid ORDER BY f.id"
        ).fetchall()
    latest = {(key, name): (file_uuid, version_id, status, md5) for key, name, file_uuid, version_id, status, md5 in rows}
    wrong = []
    for item, md5 in expected.items():
        found = latest.get(item)
        if found is None or found[2:] != ("secured", md5):
            wrong.append((item, found))
            continue
        stored = (platform / "files" / found[0] / str(found[1])).read_bytes()
        if hashlib.md5(stored).hexdigest() != md5:
            wrong.append((item, "stored bytes differ"))
    if wrong or len(latest) != len(expected):
        raise SystemExit(f"checksum check failed: {len(wrong)} wrong, {len(latest)} of {len(expected)} files, e.g. {wrong[:3]}")


def main() -> None:
    parser = command_line(__doc__)
    parser.add_argument("files", nargs="?", type=int, default=3000, metavar="FILES", help="default: 3000")
    parser.add_argument("datasets", nargs="?", type=int, default=30, metavar="DATASETS", help="default: 30")
    arguments = parser.parse_args()
    files, datasets = arguments.files, arguments.datasets
    work = Path(tempfile.mkdtemp(prefix="tavelo-main-job-"))
    try:
        root = work / "tree"
        expected = write_tree(root, files, datasets)
        total_bytes = sum((root / key / relative).stat().st_size for key, relative in expected)
        floor = floor_seconds(root, list(expected), work / "floor")
        files = len(expected)
        whole, after_first = run_launcher(work, root, files)
        verify(work / "platform", expected)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{files} files in {datasets} datasets, {total_bytes / (1 << 20):.1f} MB")
    print(f"floor (md5 + copy):          {files / floor:9.0f} files/s")
    print(f"launcher, from its start:    {files / whole:9.0f} files/s  ({whole:.2f} s)  {whole / floor:6.1f}x the floor")
    print(f"launcher, from first upload: {files / after_first:9.0f} files/s  ({after_first:.2f} s)  "
          f"{after_first / floor:6.1f}x the floor")
    print("every file's checksum verified")


if __name__ == "__main__":
    main()
