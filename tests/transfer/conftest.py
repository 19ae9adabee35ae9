"""Fixtures of the transfer tests: a fresh platform stand-in (store, upload server, local
database and file store) below tmp_path, a sync item with its record, and seeding helpers."""

import tempfile
import uuid
from datetime import datetime
from types import SimpleNamespace

import pytest

import tavelo_client.local.database as local_database
from tavelo_client.local.dao.dataset import dao_dataset
from tavelo_client.local.dao.file import dao_file
from tavelo_client.local.models.dataset import DatasetCreate as LocalDatasetCreate
from tavelo_client.local.models.file import FileCreate as LocalFileCreate
from tavelo_client.platform_store import upload_server
from tavelo_client.remote.endpoints.dataset import dataset_create
from tavelo_client.remote.endpoints.file import file_create, file_generate_presigned_upload_link_single
from tavelo_client.remote.endpoints.models.dataset import DatasetCreate
from tavelo_client.remote.endpoints.models.file import FileCreate
from tavelo_client.remote.endpoints.models.types import FileType
from tavelo_client.remote.upload.checksums.any import md5
from tavelo_client.remote.upload.single_part import upload_new_file_single
from tavelo_client.seed import reset_stand_in
from tavelo_sync_agent.models.enums import SyncSourceStatus
from tavelo_sync_agent.schemas import SyncItemSchema, SyncSourceSchema
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager

COLLECTED = datetime(2024, 5, 17, 12, 30, 0)
NEW = b"the new content"


@pytest.fixture(autouse=True)
def platform(tmp_path, monkeypatch):
    """A reachable platform whose store, local database, file store and temporary folder lie below tmp_path."""
    monkeypatch.setenv("TAVELO_SHARED_DATA_DIR", str(tmp_path / "shared"))
    monkeypatch.setenv("TAVELO_PLATFORM_DIR", str(tmp_path / "platform"))
    monkeypatch.delenv("TAVELO_PLATFORM_LATENCY", raising=False)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    reset_stand_in()
    yield tmp_path
    reset_stand_in()


@pytest.fixture
def server():
    """The platform's upload server, fresh for the test."""
    running = upload_server.start_server()
    yield running
    upload_server.stop_server()


@pytest.fixture
def dataset(s_item, server):
    """The item's dataset, known to the platform and to its local database."""
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID)
    local_dataset(s_item.datasetUUID, s_item.scopeUUID)
    return s_item.datasetUUID


@pytest.fixture
def new_file(tmp_path):
    """The file to upload, holding NEW."""
    path = tmp_path / "source" / "data.bin"
    path.parent.mkdir()
    path.write_bytes(NEW)
    return path


@pytest.fixture
def scope_uuid():
    return uuid.uuid4()


def new_s_item(scope_uuid):
    source = SyncSourceSchema(
        id=1, name="source", backend="backend", status=SyncSourceStatus.SYNCING, autoassign_scope_mapping=False,
        items_total=1, items_synchronized=0, items_failed=0, items_unmapped_scope_count=0,
    )
    return SyncItemSchema(
        id=1, sync_source_id=1, dataIdentifier="data/one", datasetUUID=uuid.uuid4(), syncPriority=1.0,
        hasPriority=False, synchronized=False, attempts=0, last_update=datetime.now(), sync_source=source,
        scopeUUID=scope_uuid,
    )


def new_sync_record():
    return SyncRecordManager(SimpleNamespace(id=1, dataIdentifier="data/one"), 1)


@pytest.fixture
def s_item(scope_uuid):
    return new_s_item(scope_uuid)


@pytest.fixture
def sync_record():
    return new_sync_record()


def walk(entries):
    for entry in entries:
        yield entry
        yield from walk(getattr(entry, "entries", ()))


def log_lines(record):
    return [entry.message for entry in walk(record.entries) if type(entry).__name__ == "LogEntry"]


def errors(record):
    return [entry for entry in walk(record.entries) if type(entry).__name__ == "ErrorEntry"]


def uploads(record):
    return [entry for entry in walk(record.entries) if type(entry).__name__ == "UploadTask"]


def remote_dataset(dataset_uuid, scope_uuid, **fields):
    values = dict(uuid=dataset_uuid, collected=COLLECTED, name="dataset", scope_uuid=scope_uuid)
    return dataset_create(DatasetCreate(**{**values, **fields}))


def local_dataset(dataset_uuid, scope_uuid, **fields):
    values = dict(uuid=dataset_uuid, collected=COLLECTED, name="dataset", scope_uuid=scope_uuid)
    with local_database.get_db_session_context() as session:
        return dao_dataset.create(LocalDatasetCreate(**{**values, **fields}), session=session)


def remote_version(dataset_uuid, file_uuid, version_id, content=None, immutable=True, tmp_path=None, name="data"):
    """A remote version; with content, uploaded through the server and so secured."""
    file_create(FileCreate(
        name=name, filename=f"{name}.bin", uuid=file_uuid, collected=COLLECTED, size=len(content or b""),
        type=FileType.UNKNOWN, version_id=version_id, ds_uuid=dataset_uuid, immutable=immutable,
    ))
    if content is not None:
        source = tmp_path / f"seed-{uuid.uuid4()}"
        source.write_bytes(content)
        link = file_generate_presigned_upload_link_single(file_uuid, version_id)
        upload_new_file_single(str(source), link, md5(str(source)), None)


def local_version(dataset_uuid, file_uuid, version_id, local_path=None, immutable=True, name="data"):
    record = LocalFileCreate(
        uuid=file_uuid, version_id=version_id, dataset_uuid=dataset_uuid, name=name, filename=f"{name}.bin",
        local_path=None if local_path is None else str(local_path), immutable=immutable,
    )
    with local_database.get_db_session_context() as session:
        return dao_file.create(record, session=session)
