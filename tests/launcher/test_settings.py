"""The launcher refuses a setting it cannot run with before it creates or changes anything:
one line on stderr that names the setting, exit status 2."""

import os
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

TIMEOUT = 60


def launch(home: Path, *arguments: str, prefix=(), **settings: str) -> subprocess.CompletedProcess:
    environment = {
        **os.environ,
        "TAVELO_SHARED_DATA_DIR": str(home / "shared"),
        "TAVELO_PLATFORM_DIR": str(home / "platform"),
    }
    for name in ("SYNC_AGENT_DATABASE_URL", "TAVELO_PLATFORM_LATENCY"):
        environment.pop(name, None)
    environment.update(settings)
    # Started outside the checkout, so the installed package is the one imported.
    return subprocess.run(
        [*prefix, sys.executable, "-m", "tavelo_sync_agent", *arguments],
        cwd=home,
        env=environment,
        capture_output=True,
        text=True,
        errors="backslashreplace",
        timeout=TIMEOUT,
    )


def snapshot(root: Path) -> dict:
    """Every path below root with its content (files) and modification time."""
    return {
        path: (path.read_bytes() if path.is_file() else None, path.stat().st_mtime_ns) for path in root.rglob("*")
    }


def a_file(home: Path) -> str:
    (home / "a-file").write_text("not a folder")
    return str(home / "a-file")


def agent_database(home: Path) -> Path:
    file = home / "shared" / "sql" / "sync_agent.db"
    file.parent.mkdir(parents=True)
    return file


def not_a_database(home: Path) -> None:
    agent_database(home).write_bytes(b"these are notes, not a database\n" * 40)


def malformed_database(home: Path) -> None:
    file = agent_database(home)
    with sqlite3.connect(file) as connection:
        connection.execute("CREATE TABLE kept (value)")
    connection.close()
    damaged = bytearray(file.read_bytes())
    damaged[100:108] = b"\xff" * 8  # the schema page's header
    file.write_bytes(bytes(damaged))


def non_utf8_folder(home: Path) -> str:
    folder = home / os.fsdecode(b"caf\xe9")
    folder.mkdir()
    return str(folder)


def read_only_shared(home: Path) -> None:
    (home / "shared").mkdir(mode=0o555)


def read_only_for_root(folder: Path) -> list:
    """Root writes whatever the permissions say: the launcher then runs in a mount namespace of
    its own, where the folder is a read-only bind mount."""
    script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
    prefix = ["unshare", "-m", "sh", "-c", script, "sh", str(folder)]
    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip("root needs a mount namespace of its own to meet a read-only folder")
    return prefix


NOTHING = lambda home: None  # noqa: E731
DATABASE = "SYNC_AGENT_DATABASE_URL"

# case: (preparation, which returns the {file} it made; settings with {home} and {file}; text on stderr)
CASES = {
    "garbage address": (NOTHING, {DATABASE: "no address"}, f"{DATABASE} 'no address' is not a database address"),
    "synchronous driver": (NOTHING, {DATABASE: "sqlite:///{home}/agent.db"}, f"{DATABASE} uses the driver pysqlite"),
    "not SQLite": (
        NOTHING,
        {DATABASE: "postgresql+asyncpg://agent@localhost/agent"},
        f"{DATABASE} names a postgresql database",
    ),
    "in memory": (NOTHING, {DATABASE: "sqlite+aiosqlite://"}, f"{DATABASE} names an in-memory database"),
    "in memory by name": (NOTHING, {DATABASE: "sqlite+aiosqlite:///:memory:"}, "in-memory database"),
    "database in a file": (
        a_file,
        {DATABASE: "sqlite+aiosqlite:///{file}/agent.db"},
        f"{DATABASE}: {{file}} is a file, not a folder",
    ),
    "shared data is a file": (
        a_file,
        {"TAVELO_SHARED_DATA_DIR": "{file}"},
        "TAVELO_SHARED_DATA_DIR: {file} is a file, not a folder",
    ),
    "shared data below a file": (
        a_file,
        {"TAVELO_SHARED_DATA_DIR": "{file}/shared"},
        "TAVELO_SHARED_DATA_DIR: {file}/shared cannot be created, {file} is a file",
    ),
    "platform is a file": (a_file, {"TAVELO_PLATFORM_DIR": "{file}"}, "TAVELO_PLATFORM_DIR: {file} is a file"),
    "not a database": (
        not_a_database,
        {},
        "the agent database {home}/shared/sql/sync_agent.db is damaged (file is not a database)",
    ),
    "malformed database": (malformed_database, {}, "is damaged (database disk image is malformed)"),
    "read-only shared data": (read_only_shared, {}, "TAVELO_SHARED_DATA_DIR: {home}/shared is read-only"),
}


@pytest.mark.parametrize("prepare, settings, expected", CASES.values(), ids=CASES.keys())
def test_a_bad_setting_is_named_in_one_line_and_nothing_changes(tmp_path, prepare, settings, expected):
    file = prepare(tmp_path)
    root_writes_anyway = prepare is read_only_shared and os.geteuid() == 0
    prefix = read_only_for_root(tmp_path / "shared") if root_writes_anyway else ()
    values = {name: value.format(home=tmp_path, file=file) for name, value in settings.items()}
    before = snapshot(tmp_path)
    result = launch(tmp_path, prefix=prefix, **values)
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and expected.format(home=tmp_path, file=file) in result.stderr
    assert result.stdout == ""
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    "prepare, argument, expected",
    [
        (NOTHING, "", "FOLDER is empty"),
        (non_utf8_folder, None, "FOLDER {folder} is not valid UTF-8"),
        (a_file, None, "{folder} is not a folder."),
        (NOTHING, "missing", "missing does not exist."),
    ],
    ids=["empty", "not UTF-8", "a file", "missing"],
)
def test_a_bad_folder_is_refused_and_nothing_is_created(tmp_path, prepare, argument, expected):
    folder = prepare(tmp_path)
    argument = folder if argument is None else argument
    before = snapshot(tmp_path)
    result = launch(tmp_path, argument)
    assert result.returncode == 2, result.stderr
    shown = str(folder).encode("utf-8", "backslashreplace").decode() if folder else ""
    assert result.stderr.count("\n") == 1 and expected.format(folder=shown) in result.stderr
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("latency", ["abc", "inf", "-1", "nan", "-inf"])
def test_a_latency_that_is_no_delay_is_refused(tmp_path, latency):
    result = launch(tmp_path, TAVELO_PLATFORM_LATENCY=latency)
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1
    assert f"TAVELO_PLATFORM_LATENCY must be a number of seconds, 0 or more, not {latency!r}" in result.stderr
    assert list(tmp_path.iterdir()) == []
