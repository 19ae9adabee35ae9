"""The single-instance lock against the same work written in plain Python.

Run: .venv/bin/python bench/bench_sologuard.py
Prints, per operation, the time of each and the ratio Python / C++ (above 1: C++ is faster).
"""

import os
import tempfile
import timeit
from pathlib import Path

from _command_line import command_line

if __name__ == "__main__":
    command_line(__doc__).parse_args()  # before anything is made

# The lock's folder lives below the shared-data folder: keep it away from the user's.
os.environ["TAVELO_SHARED_DATA_DIR"] = tempfile.mkdtemp(prefix="bench-sologuard-")

import tavelo_sync_agent.sologuard as sologuard  # noqa: E402

STATE_FILE = Path(tempfile.mkdtemp(prefix="bench-lock-")) / "service" / "sync_agent.pid"
sologuard.STATE_FILE = STATE_FILE


def get_state_file() -> Path:
    STATE_FILE.parent.mkdir(parents=True, exist_ok=True)
    return STATE_FILE


def write_pid() -> None:
    # The same replacement the module makes: a file of the process's own, then a rename.
    temporary = STATE_FILE.with_name(f"{STATE_FILE.name}.{os.getpid()}.tmp")
    try:
        temporary.write_text(str(os.getpid()))
        os.replace(temporary, get_state_file())
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def write_pid_synced() -> None:
    # The same again, synced to the disk before the rename as the module does.
    temporary = STATE_FILE.with_name(f"{STATE_FILE.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "w") as file:
            file.write(str(os.getpid()))
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, get_state_file())
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def should_continue_running() -> bool:
    try:
        state_file = get_state_file()
        if not state_file.exists():
            write_pid()
            return True
        return int(state_file.read_text().strip()) == os.getpid()
    except Exception:
        return True


def measure(label: str, python, native, number: int) -> None:
    python_time = min(timeit.repeat(python, number=number, repeat=5)) / number
    native_time = min(timeit.repeat(native, number=number, repeat=5)) / number
    print(f"{label:<32} python {python_time * 1e6:8.2f} us   C++ {native_time * 1e6:8.2f} us"
          f"   ratio {python_time / native_time:5.2f}")


if __name__ == "__main__":
    sologuard.write_pid()
    measure("check, own id", should_continue_running, sologuard.should_continue_running, 20000)
    STATE_FILE.write_text(str(os.getpid() + 1))
    measure("check, foreign id", should_continue_running, sologuard.should_continue_running, 20000)
    measure("write_pid (Python without sync)", write_pid, sologuard.write_pid, 2000)
    measure("write_pid", write_pid_synced, sologuard.write_pid, 2000)
