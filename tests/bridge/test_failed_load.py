"""A module that fails to load lets go of what it took: the launcher's one
line about a missing part of the installation is all that stderr shows, with
no report of leaked objects at exit."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TIMEOUT = 60

# An import of the package, or of anything in it, then fails as for one not installed.
HIDE_MODULE = "import sys\nsys.modules[{module!r}] = None\n"


def run(home: Path, code: str, *arguments: str) -> subprocess.CompletedProcess:
    environment = {
        **os.environ,
        "TAVELO_SHARED_DATA_DIR": str(home / "shared"),
        "TAVELO_PLATFORM_DIR": str(home / "platform"),
    }
    return subprocess.run([sys.executable, "-c", code, *arguments], cwd=home, env=environment, capture_output=True,
                          text=True, timeout=TIMEOUT)


@pytest.mark.parametrize("module", ["tavelo_client", "watchdog", "aiosqlite", "alembic"])
def test_the_launcher_says_one_line_when_a_part_is_missing(tmp_path, module):
    (tmp_path / "tree").mkdir()
    launch = "from tavelo_sync_agent.__main__ import main\nsys.exit(main(sys.argv[1:]))\n"
    result = run(tmp_path, HIDE_MODULE.format(module=module) + launch, str(tmp_path / "tree"))
    assert result.returncode == 3, result.stderr
    assert result.stderr.count("\n") == 1, result.stderr


def test_a_failed_import_raises_its_error_and_leaks_nothing(tmp_path):
    code = HIDE_MODULE.format(module="watchdog") + (
        "try:\n"
        "    import tavelo_sync_agent.run\n"
        "except ModuleNotFoundError as error:\n"
        "    print(error.name)\n"
    )
    result = run(tmp_path, code)
    assert (result.returncode, result.stdout, result.stderr) == (0, "watchdog.observers\n", "")
