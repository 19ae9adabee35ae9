"""scripts/setup.sh --if-changed, as scripts/run-agent.sh starts it: the setup runs again only
when a file it builds from changed (tracked or not) or .venv is gone, and says what it does."""

import shutil
import subprocess
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
TIMEOUT = 60

# Stands in for Python: "-m venv .venv" makes .venv with this same stand-in in it; every other
# call is only written down, and the build fails while FAIL_BUILD is set.
FAKE_PYTHON = """#!/bin/sh
if [ "$1 $2" = "-m venv" ]; then
    mkdir -p "$3/bin" && cp "$0" "$3/bin/python"
fi
echo "$*" >> calls
case "$*" in *"install -v"*) [ -z "$FAIL_BUILD" ] || { echo "error: the compiler failed"; exit 1; } ;; esac
"""


@pytest.fixture
def checkout(tmp_path):
    """A git checkout with the setup script and a few files of each input kind."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(REPOSITORY / "scripts" / "setup.sh", root / "scripts")
    for name in ("pyproject.toml", "CMakeLists.txt", "src/module.cpp", "platform_layer/stand_in.py",
                 "scripts/requirements.py", "README.md"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(f"{name}\n")
    (root / ".gitignore").write_text("__pycache__/\nbuild/\n.venv/\ncalls\n")
    python = tmp_path / "python3.11"
    python.write_text(FAKE_PYTHON)
    python.chmod(0o755)
    git = ["git", "-C", str(root), "-c", "user.name=test", "-c", "user.email=test@example.org"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "."], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "files"], check=True)
    return root


def run_setup(checkout: Path, *options: str, **settings: str) -> subprocess.CompletedProcess:
    environment = {"PATH": "/usr/bin:/bin", "PYTHON": str(checkout.parent / "python3.11"), **settings}
    return subprocess.run(["bash", "scripts/setup.sh", *options], cwd=checkout, capture_output=True, text=True,
                          env=environment, timeout=TIMEOUT)


def set_up(checkout: Path, *options: str) -> bool:
    """Runs the setup; answers whether it set up (rather than skipped)."""
    calls = checkout / "calls"
    before = calls.read_text() if calls.exists() else ""
    result = run_setup(checkout, *options)
    assert result.returncode == 0, result.stderr
    ran = (calls.read_text() if calls.exists() else "") != before
    if ran:
        assert "setup: compiling and installing the agent" in result.stdout and "setup: done" in result.stdout
    else:
        assert result.stdout == "setup: nothing changed since the last setup (.venv/setup-inputs.sha256), skipped\n"
    return ran


def test_the_setup_runs_again_only_when_what_it_builds_from_changed(checkout):
    assert set_up(checkout, "--if-changed"), "the first setup"
    assert "-m venv .venv" in (checkout / "calls").read_text()
    assert not set_up(checkout, "--if-changed"), "nothing changed"
    assert set_up(checkout), "without --if-changed, always"

    (checkout / "README.md").write_text("not built from\n")
    (checkout / "src" / "__pycache__").mkdir()
    (checkout / "src" / "__pycache__" / "module.pyc").write_text("ignored by git")
    assert not set_up(checkout, "--if-changed"), "a file the setup does not build from, or one git ignores"

    (checkout / "src" / "module.cpp").write_text("edited\n")
    assert set_up(checkout, "--if-changed"), "an edited source"
    assert not set_up(checkout, "--if-changed")

    (checkout / "platform_layer" / "new.py").write_text("untracked\n")
    assert set_up(checkout, "--if-changed"), "a new source git does not track yet"
    (checkout / "CMakeLists.txt").unlink()
    assert set_up(checkout, "--if-changed"), "a removed source"
    shutil.rmtree(checkout / ".venv")
    assert set_up(checkout, "--if-changed"), ".venv removed"
    assert not set_up(checkout, "--if-changed")

    failed = run_setup(checkout, FAIL_BUILD="1")
    assert failed.returncode == 1
    assert "error: the compiler failed" in failed.stdout and "setup: the build failed" in failed.stdout
    assert set_up(checkout, "--if-changed"), "after a setup that failed"
