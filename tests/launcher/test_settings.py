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


def state_file(*parts: str, content: bytes = None):
    """A preparation that puts a file of that content (a folder for none) where the agent or the
    platform keeps one of its files."""

    def prepare(home: Path) -> None:
        path = home.joinpath(*parts)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.mkdir() if content is None else path.write_bytes(content)

    return prepare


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
SHARED = "TAVELO_SHARED_DATA_DIR"
PLATFORM = "TAVELO_PLATFORM_DIR"
NAME_TOO_LONG = "x" * 5000  # one name of 5000 bytes
PATH_TOO_LONG = "/".join(["d" * 200] * 25)  # names the file system takes, a path it does not
NOT_A_DATABASE = b"these are notes, not a database\n" * 40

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
    "damaged agent database named by the shared folder": (not_a_database, {}, f"{SHARED}: the agent database"),
    "shared folder with too long a name": (
        NOTHING,
        {SHARED: f"{{home}}/{NAME_TOO_LONG}"},
        f"{SHARED}: {{home}}/xxx",
    ),
    "shared folder with too long a path": (NOTHING, {SHARED: f"{{home}}/{PATH_TOO_LONG}"}, "the file system takes paths"),
    "platform folder with too long a name": (NOTHING, {PLATFORM: f"{{home}}/{NAME_TOO_LONG}"}, f"{PLATFORM}: "),
    "platform folder leaving no room for its files": (
        NOTHING,
        {PLATFORM: f"{{home}}/{PATH_TOO_LONG[:4000]}"},
        f"{PLATFORM}: {{home}}/ddd",
    ),
    "database address with too long a name": (
        NOTHING,
        {DATABASE: f"sqlite+aiosqlite:///{{home}}/{NAME_TOO_LONG}/agent.db"},
        f"{DATABASE}: {{home}}/xxx",
    ),
    "database path longer than SQLite opens": (
        NOTHING,
        {DATABASE: f"sqlite+aiosqlite:///{{home}}/{PATH_TOO_LONG[:600]}/agent.db"},
        "SQLite opens a database whose full path has at most 504 bytes",
    ),
    "PID file that is a folder": (
        state_file("shared", "service", "sync_agent.pid"),
        {},
        f"{SHARED}: the PID file {{home}}/shared/service/sync_agent.pid is not a file",
    ),
    "service folder that is a file": (
        state_file("shared", "service", content=b""),
        {},
        f"{SHARED}: {{home}}/shared/service is not a folder, so the PID file",
    ),
    "login file that is not JSON": (
        state_file("shared", "settings", "login.json", content=b'{"user_sub": "a'),
        {},
        f"{SHARED}: the login file {{home}}/shared/settings/login.json is not JSON",
    ),
    "login file that is no object": (
        state_file("shared", "settings", "login.json", content=b"[1, 2]"),
        {},
        "login.json is not a JSON object",
    ),
    "damaged platform store": (
        state_file("platform", "platform.db", content=NOT_A_DATABASE),
        {},
        f"{PLATFORM}: the platform store {{home}}/platform/platform.db is damaged",
    ),
    "damaged local database": (
        state_file("shared", "local", "tavelo_client.db", content=NOT_A_DATABASE),
        {},
        f"{SHARED}: the platform's local database {{home}}/shared/local/tavelo_client.db is damaged",
    ),
    "upload key that is no key": (
        state_file("platform", "upload.key", content=b"not a key\n"),
        {},
        f"{PLATFORM}: the upload key {{home}}/platform/upload.key holds no key",
    ),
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
        (NOTHING, "missing\n2026-01-01 INFO forged", "FOLDER missing\\n2026-01-01 INFO forged does not exist."),
        (NOTHING, NAME_TOO_LONG, "FOLDER: xxx"),
        (NOTHING, PATH_TOO_LONG, "the file system takes paths of at most"),
    ],
    ids=["empty", "not UTF-8", "a file", "missing", "line break", "too long a name", "too long a path"],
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


def test_a_platform_that_cannot_be_reached_at_start_ends_with_exit_1(tmp_path):
    (tmp_path / "tree").mkdir()
    (tmp_path / "platform").mkdir()
    (tmp_path / "platform" / "offline").touch()  # the stand-in's switch: every remote call fails
    result = launch(tmp_path, str(tmp_path / "tree"))
    assert result.returncode == 1, result.stderr
    assert result.stderr == "python -m tavelo_sync_agent: the platform cannot be reached at start: start again once it can be.\n"
    assert not (tmp_path / "shared" / "service" / "sync_agent.pid").exists()
