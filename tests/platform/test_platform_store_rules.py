"""The platform stand-in's store keeps only what it really received: a version is secured with
the md5 the server computed, only once its whole content is stored, and a record is created once."""

import hashlib
import sqlite3
import uuid
from datetime import datetime

import pytest

from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.platform_store import upload_server
from tavelo_client.platform_store.database import dispose_platform_engine, platform_reading
from tavelo_client.platform_store.transfer import read_version, version_blob_path
from tavelo_client.remote.endpoints.dataset import dataset_create
from tavelo_client.remote.endpoints.file import (
    SELECT_BY_NAME,
    file_create,
    file_generate_presigned_upload_link_single,
    file_read_by_name,
)
from tavelo_client.remote.endpoints.models.dataset import DatasetCreate
from tavelo_client.remote.endpoints.models.file import FileCreate
from tavelo_client.remote.errors import CONNECTION_ERRORS, RecordAlreadyExists, UploadRefused
from tavelo_client.remote.upload.single_part import upload_new_file_single

CONTENT = b"0123456789" * 1000


@pytest.fixture
def version(tmp_path):
    """A dataset with one pending file version, and the local file meant for it."""
    dataset = DatasetCreate(uuid=uuid.uuid4(), collected=datetime(2026, 1, 1), name="d", scope_uuid=uuid.uuid4())
    dataset_create(dataset)
    record = FileCreate(
        name="f", filename="f.bin", uuid=uuid.uuid4(), collected=datetime(2026, 1, 1), size=len(CONTENT),
        version_id=7, ds_uuid=dataset.uuid,
    )
    file_create(record)
    path = tmp_path / "f.bin"
    path.write_bytes(CONTENT)
    return dataset, record, path


def upload(record, path, md5_hex):
    link = file_generate_presigned_upload_link_single(record.uuid, record.version_id)
    upload_new_file_single(str(path), link, FixedDigest(md5_hex), None)


class FixedDigest:
    def __init__(self, hex_text):
        self.hex_text = hex_text

    def hexdigest(self):
        return self.hex_text


def test_an_upload_is_secured_with_the_md5_the_server_computed(server, version):
    _, record, path = version
    upload(record, path, hashlib.md5(CONTENT).hexdigest())
    stored = read_version(record.uuid, record.version_id)
    assert (stored.status.value, stored.md5_checksum) == ("secured", hashlib.md5(CONTENT).hexdigest())
    assert version_blob_path(record.uuid, record.version_id).read_bytes() == CONTENT


def test_a_checksum_mismatch_is_refused_and_nothing_is_stored(server, version):
    _, record, path = version
    with pytest.raises(UploadRefused):
        upload(record, path, hashlib.md5(b"other").hexdigest())
    assert read_version(record.uuid, record.version_id).status.value == "pending"
    assert not version_blob_path(record.uuid, record.version_id).exists()


def test_a_connection_lost_mid_upload_leaves_the_version_pending(server, version):
    _, record, path = version
    server.break_next_upload(after_bytes=len(CONTENT) // 2)
    with pytest.raises(CONNECTION_ERRORS):
        upload(record, path, hashlib.md5(CONTENT).hexdigest())
    assert read_version(record.uuid, record.version_id).status.value == "pending"
    assert not version_blob_path(record.uuid, record.version_id).exists()
    assert list(version_blob_path(record.uuid, record.version_id).parent.iterdir()) == []


def test_a_second_create_of_an_existing_record_is_refused(version):
    dataset, record, _ = version
    with pytest.raises(RecordAlreadyExists):
        dataset_create(dataset)
    with pytest.raises(RecordAlreadyExists):
        file_create(record)


def test_a_version_of_a_dataset_the_platform_lacks_is_refused_and_not_recorded(version):
    _, record, _ = version
    orphan = record.model_copy(update={"uuid": uuid.uuid4(), "ds_uuid": uuid.uuid4()})
    with pytest.raises(DatasetNotFoundException):
        file_create(orphan)
    assert read_version(orphan.uuid, orphan.version_id) is None


def test_a_replacement_cut_off_before_its_record_is_written_leaves_the_version_pending(server_in_thread, version,
                                                                                      monkeypatch):
    """Once the new bytes lie in place, the old checksum no longer describes them: the version
    must not read as secured until the replacement's own update is committed."""
    _, record, path = version
    upload(record, path, hashlib.md5(CONTENT).hexdigest())
    replacement = CONTENT[::-1]
    path.write_bytes(replacement)

    def crash(*args):
        raise RuntimeError("the server stops before its update")

    monkeypatch.setattr(upload_server.UploadHandler, "mark_secured", crash)
    with pytest.raises(CONNECTION_ERRORS):
        upload(record, path, hashlib.md5(replacement).hexdigest())
    assert read_version(record.uuid, record.version_id).status.value == "pending"


def drop_by_name_index(platform_dir):
    """As a platform.db written before the by-name index existed."""
    dispose_platform_engine()
    with sqlite3.connect(platform_dir / "platform.db") as connection:
        connection.execute("DROP INDEX ix_files_ds_uuid_name")
    dispose_platform_engine()


@pytest.mark.parametrize("earlier_file", [False, True], ids=["new file", "file of an earlier stand-in"])
def test_a_lookup_by_name_searches_an_index_on_dataset_and_name(version, platform_dir, earlier_file):
    if earlier_file:
        drop_by_name_index(platform_dir)
    dataset, record, _ = version
    assert [found.uuid for found in file_read_by_name(dataset.uuid, record.name)] == [record.uuid]
    with platform_reading() as connection:
        statement = SELECT_BY_NAME.compile(connection)
        plan = connection.exec_driver_sql(f"EXPLAIN QUERY PLAN {statement}", ("x",) * 2).fetchall()
    assert any("(ds_uuid=? AND name=?)" in row[-1] for row in plan), plan
