"""Fixtures of the plug-in registry tests: a temporary site directory, fresh registry state, a clock."""

import importlib.metadata
import sys
import time

import pytest

# Loaded before any test snapshots sys.modules, so that plug-ins and registries share one
# copy of the base classes.
import tavelo_sync_agent.backends.sync_source_abstract  # noqa: F401
import tavelo_sync_agent.converters.converter_abstract  # noqa: F401
from registry_support import fresh_registry, temporary_site
from tavelo_sync_agent.backends import backends as backend_module
from tavelo_sync_agent.converters import converters as converter_module


@pytest.fixture
def site_dir(tmp_path, monkeypatch):
    """A site directory on sys.path; import state is put back afterwards."""
    # Edits within one second must not be hidden by a cached .pyc of the same size.
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    with temporary_site(tmp_path) as sitedir:
        yield sitedir


@pytest.fixture
def backends(site_dir):
    """The backend registry module as the process loaded it: empty, never scanned."""
    restore = fresh_registry(backend_module, "SYNC_BACKENDS")
    yield backend_module
    restore()


@pytest.fixture
def converters(site_dir):
    """The converter registry module as the process loaded it: empty, never scanned."""
    restore = fresh_registry(converter_module, "CONVERTER_INFO")
    yield converter_module
    restore()


class Clock:
    def __init__(self, now: float) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    """time.monotonic under the test's control."""
    fixed = Clock(1000.0)
    monkeypatch.setattr(time, "monotonic", fixed)
    return fixed


@pytest.fixture
def scans(monkeypatch):
    """Records the group of every entry-point listing, the work that marks a scan."""
    groups = []
    original = importlib.metadata.entry_points

    def listing(**params):
        groups.append(params.get("group"))
        return original(**params)

    monkeypatch.setattr(importlib.metadata, "entry_points", listing)
    return groups
