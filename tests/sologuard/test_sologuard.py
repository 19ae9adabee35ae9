"""The single-instance lock: the state file's outcomes, its writes and its load."""

import importlib.machinery
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tavelo_sync_agent.sologuard as sologuard

PID = os.getpid()
FOREIGN = 4194305  # above Linux's largest process id: a process that cannot exist
WARNING = "Failed to check sologuard, continuing anyway"


@pytest.fixture
def state_file(tmp_path, monkeypatch) -> Path:
    """The lock moved to a folder of the test's own; the folder does not exist yet."""
    path = tmp_path / "service" / "sync_agent.pid"
    monkeypatch.setattr(sologuard, "STATE_FILE", path)
    return path


@pytest.fixture
def lock_log(caplog):
    caplog.set_level(logging.DEBUG, logger="tavelo_sync_agent.sologuard")
    return caplog


def snapshot(folder: Path) -> dict:
    """Every entry below the folder with its content (None for a folder)."""
    if not folder.exists():
        return {}
    return {
        str(entry.relative_to(folder)): None if entry.is_dir() else entry.read_bytes()
        for entry in sorted(folder.rglob("*"))
    }


def content(text):
    def make(path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)
    return make


def nothing(path: Path) -> None:
    pass


def folder_at_state_file(path: Path) -> None:
    path.mkdir(parents=True)


def file_at_service_folder(path: Path) -> None:
    path.parent.parent.mkdir(parents=True, exist_ok=True)
    path.parent.write_text("not a folder")


def link_to(text):
    """The state file is a link to a file holding the text: never read through."""
    def make(path: Path) -> None:
        content(text)(path.with_name("elsewhere.pid"))
        path.symlink_to(path.with_name("elsewhere.pid"))
    return make


# state file before -> (answer, error the warning carries or None, the file afterwards:
# "unchanged", or the bytes it holds, or None for missing)
CHECKS = {
    "missing": (nothing, True, None, str(PID).encode()),
    "own id": (content(str(PID)), True, None, "unchanged"),
    "own id and a line end": (content(f"{PID}\n"), True, None, "unchanged"),
    "own id in white space": (content(f" \t{PID}\r\n "), True, None, "unchanged"),
    "own id with leading zeros": (content(f"000{PID}"), True, None, "unchanged"),
    "own id as int() reads it": (content(f"+{str(PID)[0]}_{str(PID)[1:]}" if PID > 9 else f"+{PID}"), True, None,
                                  "unchanged"),
    "another process's id": (content(str(PID + 1)), False, None, "unchanged"),
    "an id no process has": (content(str(FOREIGN)), False, None, "unchanged"),
    "another id with a line end": (content(f"{FOREIGN}\n"), False, None, "unchanged"),
    "empty": (content(""), True, ValueError, "unchanged"),
    "white space only": (content(" \n"), True, ValueError, "unchanged"),
    "not a number": (content("agent"), True, ValueError, "unchanged"),
    "two numbers": (content(f"{PID} {PID}"), True, ValueError, "unchanged"),
    "a negative number": (content(f"-{PID}"), False, None, "unchanged"),
    "undecodable bytes": (content(b"\xff\xfe1"), True, UnicodeDecodeError, "unchanged"),
    "unreadable (a folder)": (folder_at_state_file, True, IsADirectoryError, "unchanged"),
    "its folder cannot be created": (file_at_service_folder, True, FileExistsError, "unchanged"),
    "a link to a file with the own id": (link_to(str(PID)), True, OSError, "unchanged"),
    "a link to a file with another id": (link_to(str(FOREIGN)), True, OSError, "unchanged"),
    "more than a process id": (content(f"{PID}" + " " * 100), True, ValueError, "unchanged"),
}


@pytest.mark.parametrize("make, answer, error, after", CHECKS.values(), ids=CHECKS.keys())
def test_check_outcomes(state_file, lock_log, make, answer, error, after):
    make(state_file)
    before = snapshot(state_file.parent.parent)

    assert sologuard.should_continue_running() is answer

    if after == "unchanged":
        assert snapshot(state_file.parent.parent) == before
    else:
        assert state_file.read_bytes() == after
        assert snapshot(state_file.parent) == {"sync_agent.pid": after}
    if error is None:
        assert lock_log.records == []
    else:
        (record,) = lock_log.records
        assert (record.levelno, record.getMessage()) == (logging.WARNING, WARNING)
        # The traceback is there even for an error raised inside the lock itself.
        assert type(record.exc_info[1]) is error and record.exc_info[2] is not None
        if issubclass(error, OSError):
            assert record.exc_info[1].errno is not None and record.exc_info[1].filename


def test_check_when_writing_fails_answers_true_and_leaves_no_file(monkeypatch, lock_log):
    # /proc/self exists but takes no new files, not even from root.
    monkeypatch.setattr(sologuard, "STATE_FILE", Path("/proc/self/sync_agent.pid"))

    assert sologuard.should_continue_running() is True

    assert not Path("/proc/self/sync_agent.pid").exists()
    (record,) = lock_log.records
    assert record.getMessage() == WARNING and isinstance(record.exc_info[1], OSError)


def test_check_calls_the_modules_own_functions(state_file, monkeypatch):
    calls = []
    monkeypatch.setattr(sologuard, "write_pid", lambda: calls.append("write_pid"))
    assert sologuard.should_continue_running() is True
    assert calls == ["write_pid"] and not state_file.exists()

    other = state_file.parent / "elsewhere.pid"
    monkeypatch.setattr(sologuard, "get_state_file", lambda: other)
    other.write_text(str(FOREIGN))
    assert sologuard.should_continue_running() is False


@pytest.mark.parametrize(
    "error, raised",
    [(KeyboardInterrupt, True), (SystemExit, True), (RuntimeError, False), (AttributeError, False)],
)
def test_check_catches_ordinary_errors_only(monkeypatch, lock_log, error, raised):
    def failing():
        raise error("lookup")

    monkeypatch.setattr(sologuard, "get_state_file", failing)
    if raised:
        with pytest.raises(error):
            sologuard.should_continue_running()
        assert lock_log.records == []
    else:
        assert sologuard.should_continue_running() is True
        (record,) = lock_log.records
        assert type(record.exc_info[1]) is error and record.exc_info[2] is not None


# state file before -> the file afterwards ("unchanged", or None for none there)
CLEARS = {
    "own id": (content(str(PID)), None),
    "own id and a line end": (content(f"{PID}\n"), None),
    "another process's id": (content(str(FOREIGN)), "unchanged"),
    "missing": (nothing, None),
    "empty": (content(""), "unchanged"),
    "not a number": (content("agent"), "unchanged"),
    "undecodable bytes": (content(b"\xff"), "unchanged"),
    "unreadable (a folder)": (folder_at_state_file, "unchanged"),
    "its folder cannot be created": (file_at_service_folder, "unchanged"),
    "a link to a file with the own id": (link_to(str(PID)), "unchanged"),
}


@pytest.mark.parametrize("make, after", CLEARS.values(), ids=CLEARS.keys())
def test_clear_removes_only_its_own_claim_and_stays_silent(state_file, lock_log, make, after):
    make(state_file)
    before = snapshot(state_file.parent.parent)

    assert sologuard.clear_pid_file() is None

    if after == "unchanged":
        assert snapshot(state_file.parent.parent) == before
    else:
        assert not state_file.exists()
    assert lock_log.records == []


def test_clear_lets_other_errors_pass(monkeypatch):
    def failing():
        raise RuntimeError("lookup")

    monkeypatch.setattr(sologuard, "get_state_file", failing)
    with pytest.raises(RuntimeError, match="lookup"):
        sologuard.clear_pid_file()


def test_get_state_file_makes_the_folders_and_returns_the_constant(state_file):
    assert sologuard.get_state_file() is state_file
    assert state_file.parent.is_dir() and not state_file.exists()
    assert sologuard.get_state_file() is state_file  # an existing folder is accepted


@pytest.mark.parametrize("before", [None, b"", b"99999999999\n"], ids=["missing", "empty", "longer content"])
def test_write_pid_leaves_exactly_the_digits_and_nothing_else(state_file, before):
    if before is not None:
        content(before)(state_file)

    assert sologuard.write_pid() is None

    assert snapshot(state_file.parent) == {"sync_agent.pid": str(PID).encode()}


def test_a_failed_write_raises_and_removes_its_temporary_file(state_file):
    (state_file / "inside").mkdir(parents=True)  # a folder that no rename can replace

    with pytest.raises(OSError) as caught:
        sologuard.write_pid()

    assert caught.value.errno is not None
    assert caught.value.filename2 == str(state_file)
    assert snapshot(state_file.parent) == {"sync_agent.pid": None, "sync_agent.pid/inside": None}


def test_a_link_planted_beside_the_state_file_is_never_written_through(state_file, tmp_path):
    # Links at every name a writer could be expected to use next to the file.
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    state_file.parent.mkdir(parents=True)
    for name in [f"{state_file.name}.{PID}-{n}.tmp" for n in range(1000)] + [f"{state_file.name}.{PID}.tmp",
                                                                             f"{state_file.name}.tmp"]:
        (state_file.parent / name).symlink_to(victim)

    for _ in range(3):
        sologuard.write_pid()

    assert victim.read_bytes() == b"precious"
    assert not state_file.is_symlink() and state_file.read_bytes() == str(PID).encode()
    assert sorted(p.name for p in state_file.parent.iterdir() if not p.is_symlink()) == ["sync_agent.pid"]


def run_python(code: str, shared_dir: Path, *args: str) -> str:
    environment = dict(os.environ, TAVELO_SHARED_DATA_DIR=str(shared_dir))
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=environment, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_second_process_takes_the_lock(tmp_path, monkeypatch):
    # This process's lock sits where a fresh process finds it through the client library.
    state_file = tmp_path / "service" / "sync_agent.pid"
    monkeypatch.setattr(sologuard, "STATE_FILE", state_file)
    sologuard.write_pid()
    assert sologuard.should_continue_running() is True

    second = run_python(
        """
        import os
        import tavelo_sync_agent.sologuard as sologuard
        sologuard.write_pid()
        print(os.getpid())
        """,
        tmp_path,
    )

    assert state_file.read_text() == second.strip() != str(PID)
    assert sologuard.should_continue_running() is False
    sologuard.clear_pid_file()
    assert state_file.read_text() == second.strip()


def test_processes_writing_at_once_never_leave_a_mixed_or_empty_file(tmp_path, monkeypatch, lock_log):
    state_file = tmp_path / "service" / "sync_agent.pid"
    monkeypatch.setattr(sologuard, "STATE_FILE", state_file)
    sologuard.write_pid()
    writer = textwrap.dedent(
        """
        import sys
        import tavelo_sync_agent.sologuard as sologuard
        sys.stdin.readline()
        for _ in range(300):
            sologuard.write_pid()
        """
    )
    environment = dict(os.environ, TAVELO_SHARED_DATA_DIR=str(tmp_path))
    writers = [
        subprocess.Popen([sys.executable, "-c", writer], env=environment, stdin=subprocess.PIPE, text=True)
        for _ in range(4)
    ]
    allowed = {str(PID)} | {str(process.pid) for process in writers}
    seen = set()
    try:
        for process in writers:
            process.stdin.write("go\n")
            process.stdin.flush()
        while any(process.poll() is None for process in writers):
            seen.add(state_file.read_text())
            sologuard.should_continue_running()
    finally:
        for process in writers:
            process.stdin.close()
            process.wait(timeout=60)
    assert [process.returncode for process in writers] == [0, 0, 0, 0]
    assert seen <= allowed
    assert lock_log.records == []  # no check ever read bad content
    assert os.listdir(state_file.parent) == ["sync_agent.pid"]


# Run in a process of its own, with its memory bounded: a check that blocks or reads without end
# must fail this test, not freeze or exhaust the test run.
CHECK_ALONE = """
    import logging, resource, sys
    from pathlib import Path
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    import tavelo_sync_agent.sologuard as sologuard
    warnings = []
    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append((record.getMessage(), type(record.exc_info[1]).__name__))
    logging.getLogger("tavelo_sync_agent.sologuard").addHandler(Keep())
    sologuard.STATE_FILE = Path(sys.argv[1])
    print(sologuard.should_continue_running(), warnings)
"""


def fifo(path: Path) -> None:
    path.parent.mkdir(parents=True)
    os.mkfifo(path)


def link_to_dev_zero(path: Path) -> None:
    path.parent.mkdir(parents=True)
    path.symlink_to("/dev/zero")


def huge(path: Path) -> None:
    path.parent.mkdir(parents=True)
    with open(path, "wb") as file:
        file.truncate(200 << 20)


@pytest.mark.parametrize("make, error", [(fifo, "OSError"), (link_to_dev_zero, "OSError"), (huge, "ValueError")],
                         ids=["a pipe", "a link to /dev/zero", "200 MB"])
def test_a_state_file_that_never_ends_is_answered_at_once(state_file, make, error):
    make(state_file)
    # The bound is for a hung check only; an answer comes at once.
    out = run_python(CHECK_ALONE, state_file.parent.parent, str(state_file))
    assert out.strip() == f"True [({WARNING!r}, {error!r})]"


LOAD = """
    import sys, types
    from pathlib import Path
    calls = []

    def get_service_dir():
        calls.append(1)
        if sys.argv[1] == "fail":
            raise PermissionError(13, "no service folder")
        return Path(sys.argv[2])

    folders = types.ModuleType("tavelo_client.settings.folders")
    folders.get_service_dir = get_service_dir
    sys.modules[folders.__name__] = folders
    try:
        import tavelo_sync_agent.sologuard as sologuard
    except PermissionError as error:
        # The module's load fails with the error of the lookup itself.
        print("import failed:", repr(error))
        raise SystemExit
    sologuard.write_pid()
    sologuard.should_continue_running()
    sologuard.clear_pid_file()
    print(repr(sologuard.STATE_FILE), len(calls), sologuard.logger.name)
"""


def test_the_service_folder_is_asked_for_once_at_load(tmp_path):
    folder = tmp_path / "elsewhere"
    out = run_python(LOAD, tmp_path, "ok", str(folder))
    assert out.split() == [repr(folder / "sync_agent.pid"), "1", "tavelo_sync_agent.sologuard"]
    assert folder.is_dir() and list(folder.iterdir()) == []


def test_a_failing_service_folder_lookup_fails_the_import(tmp_path):
    out = run_python(LOAD, tmp_path, "fail", "")
    assert out.strip() == "import failed: PermissionError(13, 'no service folder')"


def test_the_real_service_folder_is_below_the_shared_data_folder(tmp_path):
    out = run_python("import tavelo_sync_agent.sologuard as s; print(s.STATE_FILE)", tmp_path)
    assert Path(out.strip()) == tmp_path / "service" / "sync_agent.pid"


def test_the_lock_is_the_compiled_module():
    assert isinstance(sologuard.__spec__.loader, importlib.machinery.ExtensionFileLoader)
