"""What the launcher answers without running: its version, its help, and what it says when a
part of the installation is missing. None of it touches any state."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import tavelo_sync_agent

REPOSITORY = Path(__file__).resolve().parents[2]
TIMEOUT = 60


def run_launcher(home: Path, *arguments: str, code: str = "") -> subprocess.CompletedProcess:
    """The launcher in a new interpreter; `code` runs first, to take a part of the installation away."""
    environment = {
        **os.environ,
        "TAVELO_SHARED_DATA_DIR": str(home / "shared"),
        "TAVELO_PLATFORM_DIR": str(home / "platform"),
    }
    script = f"import sys\n{code}\nfrom tavelo_sync_agent.__main__ import main\nsys.exit(main(sys.argv[1:]))\n"
    return subprocess.run(
        [sys.executable, "-c", script, *arguments],
        cwd=home,
        env=environment,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def test_the_package_version_is_the_distributions():
    declared = tomllib.loads((REPOSITORY / "pyproject.toml").read_text())["project"]["version"]
    assert tavelo_sync_agent.__version__ == declared == importlib.metadata.version("tavelo_sync_agent")


@pytest.mark.parametrize(
    "argument, expected",
    [
        ("--version", ["python -m tavelo_sync_agent {version}"]),
        (
            "--help",
            [
                "--resume NAME",
                "TAVELO_SHARED_DATA_DIR",
                "SYNC_AGENT_DATABASE_URL",
                "TAVELO_PLATFORM_DIR",
                "TAVELO_PLATFORM_LATENCY",
                "sql/sync_agent.db",
                "service/sync_agent.pid",
                "settings/login.json",
                "exit status:",
                "2  a bad argument or setting",
            ],
        ),
    ],
)
def test_version_and_help_answer_without_touching_any_state(tmp_path, argument, expected):
    result = run_launcher(tmp_path, argument)
    assert result.returncode == 0, result.stderr
    for text in expected:
        assert text.format(version=importlib.metadata.version("tavelo_sync_agent")) in result.stdout
    assert list(tmp_path.iterdir()) == []


HIDE_MODULE = """
class Missing:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {module!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Missing())
"""

# A backend distribution that is not installed has no entry point.
HIDE_BACKEND = """
import importlib.metadata
listed = importlib.metadata.entry_points
importlib.metadata.entry_points = lambda **selection: importlib.metadata.EntryPoints(
    point for point in listed(**selection) if point.module != {module!r})
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        (HIDE_MODULE.format(module="tavelo_client"), "client library tavelo_client is not installed"),
        (HIDE_MODULE.format(module="aiosqlite"), "the module aiosqlite, which the agent needs, is not installed"),
        (
            HIDE_BACKEND.format(module="tavelo_sync_agent_folderbase"),
            "install the distribution tavelo-sync-agent-folderbase",
        ),
        (HIDE_BACKEND.format(module="tavelo_sync_agent_native"), "install the distribution tavelo-sync-agent-native"),
    ],
    ids=["client library", "dependency", "folder backend", "native backend"],
)
def test_a_missing_part_of_the_installation_is_named_in_one_line(tmp_path, code, expected):
    (tmp_path / "tree").mkdir()
    result = run_launcher(tmp_path, str(tmp_path / "tree"), code=code)
    assert result.returncode == 3, result.stderr
    assert result.stderr.count("\n") == 1 and expected in result.stderr
    assert sorted(tmp_path.iterdir()) == [tmp_path / "tree"]


@pytest.fixture
def checkout(tmp_path):
    """A copy of the launcher script beside a setup script that only leaves a mark."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(REPOSITORY / "scripts" / "run-agent.sh", tmp_path / "scripts")
    (tmp_path / "scripts" / "setup.sh").write_text('touch "$(dirname "$0")/../setup-ran"\n')
    return tmp_path


def install_venv_python(checkout: Path) -> None:
    python = checkout / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\nexec {sys.executable} "$@"\n')
    python.chmod(0o755)


@pytest.mark.parametrize(
    "installed, arguments, sets_up",
    [
        (True, ["--version"], False),
        (True, ["--help"], False),
        (True, ["-v", "-h"], False),
        (True, ["--", "--help"], True),
        (False, ["--version"], True),
    ],
)
def test_run_agent_answers_help_and_version_without_setting_up(checkout, tmp_path, installed, arguments, sets_up):
    if installed:
        install_venv_python(checkout)
    environment = {**os.environ, "TAVELO_SHARED_DATA_DIR": str(tmp_path / "shared")}
    # After "--", "--help" is a FOLDER (one that does not exist, so the launcher ends at once).
    result = subprocess.run(
        ["bash", str(checkout / "scripts" / "run-agent.sh"), *arguments],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert (checkout / "setup-ran").exists() == sets_up
    if installed and not sets_up:
        assert result.returncode == 0 and "python -m tavelo_sync_agent" in result.stdout
