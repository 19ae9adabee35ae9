"""Fixtures of the converter scaffold tests: the tool run in-process in a temporary directory."""

import sys

import pytest

from tavelo_sync_agent.CLI import plugforge


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty current directory for the tool to write into."""
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def run_tool(workdir, monkeypatch):
    """Runs main() with the given command-line arguments; returns the exit status (0 when it returns)."""

    def run(*arguments):
        monkeypatch.setattr(sys, "argv", ["tavelo-plugforge", *arguments])
        try:
            plugforge.main()
        except SystemExit as exit_request:
            return exit_request.code
        return 0

    return run

