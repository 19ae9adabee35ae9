"""Fixtures of the backend tests: a platform stand-in of the test's own, with its upload
server, and a tree of dataset folders beside a folder that lies outside it."""

import sqlite3
import uuid
from datetime import datetime
from types import SimpleNamespace

import pytest

from tavelo_client.platform_store import upload_server
from tavelo_client.seed import reset_stand_in
from tavelo_sync_agent.models.enums import SyncSourceStatus
from tavelo_sync_agent.schemas import SyncItemSchema, SyncSourceSchema
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager


@pytest.fixture(autouse=True)
def stand_in(tmp_path, monkeypatch):
    """A reachable platform that keeps everything below tmp_path/platform; yields a reader of
    the names of the files it stores."""
    monkeypatch.setenv("TAVELO_SHARED_DATA_DIR", str(tmp_path / "shared"))
    monkeypatch.setenv("TAVELO_PLATFORM_DIR", str(tmp_path / "platform"))
    monkeypatch.delenv("TAVELO_PLATFORM_LATENCY", raising=False)
    reset_stand_in()
    upload_server.start_server()

    def stored_names():
        with sqlite3.connect(tmp_path / "platform" / "platform.db") as connection:
            return sorted(name for (name,) in connection.execute("SELECT name FROM files"))

    yield SimpleNamespace(stored_names=stored_names)
    upload_server.stop_server()
    reset_stand_in()


@pytest.fixture
def root(tmp_path):
    folder = tmp_path / "tree"
    folder.mkdir()
    return folder


def sync_item(key: str) -> SyncItemSchema:
    source = SyncSourceSchema(
        id=1, name="folders", backend="tavelo_sync_agent_folderbase", status=SyncSourceStatus.SYNCING,
        autoassign_scope_mapping=False, items_total=1, items_synchronized=0, items_failed=0,
        items_unmapped_scope_count=0,
    )
    return SyncItemSchema(
        id=1, sync_source_id=1, dataIdentifier=key, datasetUUID=uuid.uuid4(), syncPriority=1.0, hasPriority=False,
        synchronized=False, attempts=0, last_update=datetime.now(), sync_source=source, scopeUUID=uuid.uuid4(),
    )


def sync_record(key: str) -> SyncRecordManager:
    return SyncRecordManager(SimpleNamespace(id=1, dataIdentifier=key), 1)
