import os
import textwrap
from types import SimpleNamespace

import pytest

import tavelo_sync_agent.backends.backends as backend_registry
from registry_support import BACKEND_GROUP, fresh_registry, temporary_site

# Each test backend reads what to do with a dataset from the prefix of its identifier:
#   ok-…          succeeds
#   raise-…       raises ValueError
#   record-…      records an error in the sync record without raising
#   connection-…  raises the client library's connection error
#   full-…        raises the client library's error for a full platform storage
#   block-…       writes a marker file and waits forever (until a "release" file exists)
# so that the same backends behave the same in a child process.
BEHAVIOUR = """
import asyncio
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

from tavelo_client.remote.errors import PlatformStorageFull, PlatformUnreachable
from tavelo_sync_agent.backends.sync_source_abstract import (
    ScopeRequirement, SyncSourceDatabaseBase, SyncSourceFileBase)
from tavelo_sync_agent.schemas import SyncItemCreate

CALLS = []


async def behave(kind, sync_config, s_item, sync_record):
    CALLS.append((kind, s_item.dataIdentifier))
    action = s_item.dataIdentifier.split("-", 1)[0]
    if action == "raise":
        raise ValueError("backend failed")
    if action == "record":
        sync_record.add_error("upload failed", RuntimeError("upload"), "trace")
    if action == "connection":
        raise PlatformUnreachable("gone")
    if action == "full":
        raise PlatformStorageFull("no room")
    if action == "block":
        markers = Path(os.environ["RUNNER_TEST_MARKERS"])
        (markers / s_item.dataIdentifier).write_text(str(os.getpid()))
        while not (markers / "release").exists():
            await asyncio.sleep(0.01)


@dataclass
class Config:
    datasets: List[str] = field(default_factory=list)
    root: str = "."
    live: List[str] = field(default_factory=list)

    async def validate(self, current_sync_source=None):
        pass


class DatabaseSync(SyncSourceDatabaseBase):
    sync_agent_name = "Runner database"
    config_data_class = Config
    scope_requirement = ScopeRequirement.NONE

    @classmethod
    async def getNewDatasets(cls, sync_config, last_sync_item):
        if sync_config.datasets == ["none"]:
            return None
        if last_sync_item is not None:
            return []
        return [SyncItemCreate(dataIdentifier=name, syncPriority=float(len(sync_config.datasets) - position))
                for position, name in enumerate(sync_config.datasets)]

    @classmethod
    async def syncDatasetNormal(cls, sync_config, s_item, sync_record):
        await behave("normal", sync_config, s_item, sync_record)

    @classmethod
    async def syncDatasetLive(cls, sync_config, s_item, sync_record):
        await behave("live", sync_config, s_item, sync_record)


class OwnedSync(DatabaseSync):
    sync_agent_name = "Runner owned"
    has_owner = True


class LiveSync(DatabaseSync):
    sync_agent_name = "Runner live"
    live_sync_implemented = True

    @classmethod
    async def checkLiveDataset(cls, sync_config, s_item, is_newest_item):
        return s_item.dataIdentifier in sync_config.live


class FileSync(SyncSourceFileBase):
    sync_agent_name = "Runner files"
    config_data_class = Config
    scope_requirement = ScopeRequirement.NONE
    level = None

    @classmethod
    def rootPath(cls, sync_config):
        return Path(sync_config.root)

    @classmethod
    async def syncDatasetNormal(cls, sync_config, s_item, sync_record):
        await behave("normal", sync_config, s_item, sync_record)
"""

BACKENDS = {
    "runner_database_backend": "DatabaseSync",
    "runner_owned_backend": "OwnedSync",
    "runner_live_backend": "LiveSync",
    "runner_file_backend": "FileSync",
}


@pytest.fixture(scope="module", autouse=True)
def test_backends(tmp_path_factory):
    """One distribution per backend identifier, all sharing the module above."""
    restore_registry = fresh_registry(backend_registry, "SYNC_BACKENDS")
    with temporary_site(tmp_path_factory.mktemp("runner")) as site:
        site.write("runner_behaviour.py", BEHAVIOUR)
        for identifier, cls in BACKENDS.items():
            files = {f"{identifier}.py": f"from runner_behaviour import {cls} as Sync\n"}
            site.install(identifier, {BACKEND_GROUP: [f"{identifier}:Sync"]}, files)
        yield site
    restore_registry()


@pytest.fixture
def markers(tmp_path, monkeypatch):
    folder = tmp_path / "markers"
    folder.mkdir()
    monkeypatch.setenv("RUNNER_TEST_MARKERS", str(folder))
    return folder


@pytest.fixture
def platform():
    from sqlalchemy import delete
    from tavelo_client.local.database import get_db_session_context
    from tavelo_client.local.model import Datasets, Users
    from tavelo_client.seed import reset_stand_in
    from tavelo_client.settings.user_settings import set_logged_in_user

    reset_stand_in()
    with get_db_session_context() as session:
        session.execute(delete(Users))
        session.execute(delete(Datasets))
    set_logged_in_user("alice", token="alice-token")
    yield
    reset_stand_in()


@pytest.fixture
async def agent(fresh_db, platform, monkeypatch):
    """The agent database and the loop's surroundings: no real waits, a clock the test moves."""
    import tavelo_sync_agent.db as db
    import tavelo_sync_agent.run as run

    waits = []

    async def sleep(seconds):
        waits.append(seconds)

    clock = SimpleNamespace(now=1_000_000.0)
    monkeypatch.setattr(run, "asyncio", SimpleNamespace(sleep=sleep))
    monkeypatch.setattr(run, "time", SimpleNamespace(time=lambda: clock.now))
    monkeypatch.setattr(run, "should_continue_running", lambda: True)
    return SimpleNamespace(waits=waits, clock=clock, session=db.get_db_session_context)
