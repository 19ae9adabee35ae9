import hashlib
import logging
import uuid
from datetime import timedelta
from pathlib import Path

import pytest

import tavelo_sync_agent.sync.dataferry as ferry
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.dao.file import dao_file
from tavelo_client.local.models.file import FileRead as FileReadLocal, FileStatusLocal
from tavelo_client.platform_store.transfer import read_version, read_version_bytes
from tavelo_client.python_api.dataset_model.files import generate_version_id
from tavelo_client.remote.endpoints.file import file_create, file_read_by_name
from tavelo_client.remote.endpoints.models.file import FileCreate, FileRead as FileReadRem
from tavelo_client.remote.endpoints.models.types import FileStatusRem, FileType
from tavelo_client.remote.upload.checksums.any import md5
from tavelo_sync_agent.sync.dataferry import (
    FileCompatibility, check_file_status_and_replacement_needed, dataferry, file_info)

from conftest import COLLECTED, NEW, errors, local_version, log_lines, remote_dataset, remote_version, uploads

OTHER = b"some other content"
VERSIONS = {"C": generate_version_id(COLLECTED), "L": generate_version_id(COLLECTED - timedelta(days=1)),
            "N": generate_version_id(COLLECTED + timedelta(days=1))}
MATCH, MISMATCH, EMPTY = FileCompatibility.MATCH, FileCompatibility.MISMATCH, FileCompatibility.EMPTY

SAME_CREATED = "No remote version found, creating new file on server"
SAME_FOUND = "Remote version found, no need to create new file on server"
LAST_CREATED = "No remote version found, creating new file on server (last version present of the local file)."
LAST_FOUND = "Remote version found, no need to create new file on server (last version present of the local file)."
NEW_VERSION = "File is not compatible with the existing file versions, creating new file on server."
LOCAL_REPLACED = "Local version found, replacing local file, as it is not immutable and the content is different."
SKIPPED = "File already secured on server, skipping upload"


def info(file_type=None):
    return file_info("data", "data.bin", COLLECTED, file_type)


# (where, version, content or none, immutable): remote content none = a version not yet secured;
# local content none = a version without a local copy.
@pytest.mark.parametrize("versions, outcome, version, replace_line", [
    ([], NEW_VERSION, "new", False),
    ([("remote", "C", NEW, True)], SAME_FOUND, "C", False),
    ([("remote", "C", None, True)], SAME_FOUND, "C", False),
    ([("remote", "C", OTHER, False)], SAME_FOUND, "C", False),
    ([("remote", "C", OTHER, True)], NEW_VERSION, "new", False),
    ([("remote", "C", OTHER, True), ("remote", "N", NEW, True)], LAST_FOUND, "N", False),
    ([("remote", "C", OTHER, True), ("remote", "N", OTHER, True)], NEW_VERSION, "new", False),
    ([("local", "C", OTHER, False)], SAME_CREATED, "C", True),
    ([("local", "C", OTHER, True)], NEW_VERSION, "new", False),
    ([("local", "C", None, True)], SAME_CREATED, "C", False),
    ([("local", "C", NEW, True), ("remote", "C", NEW, True)], SAME_FOUND, "C", False),
    ([("remote", "L", NEW, True)], LAST_FOUND, "L", False),
    ([("local", "L", None, True)], LAST_CREATED, "L", False),
    ([("local", "L", OTHER, False), ("remote", "L", None, True)], LAST_FOUND, "L", True),
], ids=["nothing", "same-secured", "same-pending", "same-mutable-other", "same-immutable-other",
        "newer-matches", "newer-differs", "local-mutable-other", "local-immutable-other", "local-no-copy",
        "both-same", "older-remote-matches", "older-local-no-copy", "older-local-mutable"])
async def test_version_decision(dataset, new_file, tmp_path, s_item, sync_record, versions, outcome, version,
                                replace_line):
    file_uuid = uuid.uuid4()
    for where, key, content, immutable in versions:
        if where == "remote":
            remote_version(dataset, file_uuid, VERSIONS[key], content, immutable, tmp_path)
        else:
            copy = None
            if content is not None:
                copy = tmp_path / f"copy-{key}"
                copy.write_bytes(content)
            local_version(dataset, file_uuid, VERSIONS[key], copy, immutable)

    await dataferry.upload_file(new_file, s_item, info(), sync_record)

    lines = log_lines(sync_record)
    assert errors(sync_record) == []
    assert outcome in lines
    assert (LOCAL_REPLACED in lines) == replace_line
    [entry] = uploads(sync_record)
    if version == "new":
        assert entry.version_id not in VERSIONS.values()
    else:
        assert entry.version_id == VERSIONS[version]
    assert (entry.file_uuid == file_uuid) == bool(versions)
    stored = read_version(entry.file_uuid, entry.version_id)
    assert stored.status == FileStatusRem.secured and stored.md5_checksum == md5(str(new_file)).hexdigest()
    assert read_version_bytes(entry.file_uuid, entry.version_id) == NEW
    assert (stored.size, stored.collected) == (len(NEW), COLLECTED)  # the record describes the bytes it holds
    assert (entry.filename, entry.file_path, entry.size, entry.fileType, entry.md5, entry.file_m_time) == (
        "data.bin", str(new_file), len(NEW), FileType.UNKNOWN, md5(str(new_file)).hexdigest(), COLLECTED)
    if replace_line:
        with get_db_session_context() as session:
            [local] = dao_file.get_file_by_name(dataset, "data", session=session)
        assert (local.status, local.synchronized) == (FileStatusLocal.complete, True)
        assert Path(local.local_path).read_bytes() == NEW


async def test_a_secured_mutable_version_is_overwritten_with_the_replace_flag(dataset, new_file, tmp_path, s_item,
                                                                            sync_record):
    file_uuid = uuid.uuid4()
    remote_version(dataset, file_uuid, VERSIONS["C"], OTHER, False, tmp_path)
    await dataferry.upload_file(str(new_file), s_item, info(), sync_record)
    assert log_lines(sync_record)[-5:] == [
        SAME_FOUND,
        "Uploading file to server with version id %d (if needed)" % VERSIONS["C"],
        "File is secured on server, but replace is requested, overwriting file on server.",
        "Uploading file to server (status: %s, replace: True)" % format(FileStatusRem.secured),
        "File upload completed successfully",
    ]
    assert read_version_bytes(file_uuid, VERSIONS["C"]) == NEW
    secured_versions_describe_their_bytes(dataset)


def secured_versions_describe_their_bytes(dataset_uuid):
    for version in file_read_by_name(dataset_uuid, "data"):
        if version.status == FileStatusRem.secured:
            content = read_version_bytes(version.uuid, version.version_id)
            assert (version.size, version.md5_checksum) == (len(content), md5_hex(content))


@pytest.mark.parametrize("pending_collected", [COLLECTED, COLLECTED - timedelta(hours=1)],
                         ids=["current version", "latest version"])
async def test_a_pending_version_reused_for_grown_content_describes_it(dataset, tmp_path, s_item, sync_record,
                                                                       pending_collected):
    # An upload of 3000 bytes broke off (a kill, a refusal); the file grew before the next attempt. When
    # its modification time moved on, the pending version is the latest one and is reused as such.
    file_uuid, pending_id = uuid.uuid4(), generate_version_id(pending_collected)
    file_create(FileCreate(name="data", filename="data.bin", uuid=file_uuid, collected=pending_collected,
                           size=3000, version_id=pending_id, ds_uuid=dataset))
    grown = tmp_path / "grown.bin"
    grown.write_bytes(b"x" * 3000 + b"y" * 1000)
    await dataferry.upload_file(grown, s_item, info(), sync_record)
    assert errors(sync_record) == []
    [entry] = uploads(sync_record)
    assert (entry.file_uuid, entry.version_id) == (file_uuid, pending_id)
    # The platform books the size and md5 of what it stored (its collection time stays the record's own).
    stored = read_version(file_uuid, pending_id)
    assert (stored.status, stored.size) == (FileStatusRem.secured, 4000)
    secured_versions_describe_their_bytes(dataset)


def test_the_server_upload_alone_overwrites_a_secured_version_when_asked(dataset, new_file, tmp_path, sync_record):
    file_uuid, same_size = uuid.uuid4(), b"x" * len(NEW)
    remote_version(dataset, file_uuid, 5, same_size, False, tmp_path)
    ferry.upload_file_to_server(new_file, file_uuid, 5, md5(str(new_file)), None, True, sync_record)
    assert log_lines(sync_record) == [
        "Uploading file to server with version id 5 (if needed)",
        "File is secured on server, but replace is requested, overwriting file on server.",
        "Uploading file to server (status: %s, replace: True)" % format(FileStatusRem.secured),
        "File upload completed successfully",
    ]
    assert read_version_bytes(file_uuid, 5) == NEW


async def test_the_new_file_is_hashed_once(dataset, new_file, s_item, sync_record, monkeypatch):
    calls = []
    monkeypatch.setattr(ferry, "md5", lambda path: calls.append(path) or md5(path))
    await dataferry.upload_file(new_file, s_item, info(), sync_record)
    [entry] = uploads(sync_record)
    assert len(calls) == 1 and entry.md5 == md5_hex(NEW)


async def test_an_empty_file_is_skipped(dataset, tmp_path, s_item, sync_record, caplog):
    empty = tmp_path / "empty.bin"
    empty.touch()
    with caplog.at_level(logging.WARNING, logger="tavelo_sync_agent.sync.dataferry"):
        await dataferry.upload_file(empty, s_item, info(FileType.JSON), sync_record)
    assert caplog.records[-1].getMessage() == f"File {empty} is empty, skipping."
    assert log_lines(sync_record) == ["Starting upload process for file data"]
    [entry] = uploads(sync_record)
    assert (entry.version_id, entry.size, entry.fileType, entry.md5) == (0, 0, FileType.JSON, None)
    assert file_read_by_name(dataset, "data") == []


async def test_a_missing_file_fails_before_anything_is_recorded(dataset, tmp_path, s_item, sync_record):
    with pytest.raises(FileNotFoundError):
        await dataferry.upload_file(tmp_path / "missing", s_item, info(), sync_record)
    assert log_lines(sync_record) == [] and errors(sync_record) == []


async def test_a_connection_lost_mid_upload_is_recorded_and_raised(dataset, server, tmp_path, s_item, sync_record):
    large = tmp_path / "large.bin"
    large.write_bytes(b"x" * (4 << 20))
    server.break_next_upload(1 << 16)
    with pytest.raises(ConnectionError):
        await dataferry.upload_file(large, s_item, info(), sync_record)
    assert [e.message for e in errors(sync_record)] == ["Connection error"]
    assert any(line.startswith("Error uploading file to server: ") for line in log_lines(sync_record))
    [entry] = uploads(sync_record)
    assert entry.size == 4 << 20 and entry.version_id != 0
    assert read_version(entry.file_uuid, entry.version_id).status == FileStatusRem.pending


async def test_no_upload_server_is_a_connection_error(dataset, server, new_file, s_item, sync_record):
    from tavelo_client.platform_store import upload_server

    upload_server.stop_server()
    with pytest.raises(tuple(ferry.CONNECTION_ERRORS)):
        await dataferry.upload_file(new_file, s_item, info(), sync_record)
    upload_server.start_server()
    assert [e.message for e in errors(sync_record)] == ["Connection error"]


async def test_other_errors_are_recorded_and_swallowed(dataset, new_file, s_item, sync_record, monkeypatch, caplog):
    def refuse(record):
        raise RuntimeError("create refused")

    monkeypatch.setattr(ferry, "file_create", refuse)
    assert await dataferry.upload_file(new_file, s_item, info(), sync_record) is None
    [error] = errors(sync_record)
    assert error.message == "Error uploading file to server, will try again later."
    assert "create refused" in error.exception and "RuntimeError" in error.traceback
    assert sync_record.has_errors()
    assert any(r.getMessage() == "Failed to upload file :/" and r.exc_info for r in caplog.records)
    assert uploads(sync_record)[0].version_id != 0


async def test_a_failed_content_aware_checksum_downgrades_to_plain_hdf5(dataset, new_file, s_item, sync_record):
    f_info = info(FileType.HDF5_NETCDF)
    await dataferry.upload_file(new_file, s_item, f_info, sync_record)
    assert "Could not calculate md5 (NETCDF4) checksum for file data. This file will be considered as a normal H5 " \
           "file." in log_lines(sync_record)
    [entry] = uploads(sync_record)
    assert entry.fileType == FileType.HDF5 and entry.content_aware_checksum is None
    stored = read_version(entry.file_uuid, entry.version_id)
    assert stored.type == FileType.HDF5 and stored.content_aware_checksum == stored.md5_checksum
    assert f_info.fileType == FileType.HDF5_NETCDF


def remote_record(**fields):
    values = dict(name="data", filename="data.bin", uuid=uuid.uuid4(), collected=COLLECTED, size=1,
                  ds_uuid=uuid.uuid4(), status=FileStatusRem.secured, md5_checksum=md5_hex(NEW), immutable=True)
    return FileReadRem(**{**values, **fields})


def local_record(tmp_path, content, **fields):
    path = None
    if content is not None:
        path = tmp_path / "local-copy"
        path.write_bytes(content)
    values = dict(uuid=uuid.uuid4(), version_id=1, dataset_uuid=uuid.uuid4(), filename="data.bin",
                  type=FileType.UNKNOWN, status=FileStatusLocal.complete, local_path=path and str(path),
                  immutable=True)
    return FileReadLocal(**{**values, **fields})


def md5_hex(content):
    return hashlib.md5(content).hexdigest()


@pytest.mark.parametrize("make, verdict", [
    (lambda tmp: None, (EMPTY, False)),
    (lambda tmp: local_record(tmp, None), (MATCH, False)),
    (lambda tmp: local_record(tmp, NEW), (MATCH, False)),
    (lambda tmp: local_record(tmp, OTHER, immutable=False), (MATCH, True)),
    (lambda tmp: local_record(tmp, OTHER), (MISMATCH, False)),
    (lambda tmp: remote_record(status=FileStatusRem.pending, md5_checksum=None), (MATCH, False)),
    (lambda tmp: remote_record(md5_checksum=None, immutable=False), (MISMATCH, False)),
    (lambda tmp: remote_record(), (MATCH, False)),
    (lambda tmp: remote_record(md5_checksum=md5_hex(OTHER), immutable=False), (MATCH, True)),
    (lambda tmp: remote_record(md5_checksum=md5_hex(OTHER)), (MISMATCH, False)),
])
def test_verdicts(tmp_path, new_file, make, verdict):
    assert check_file_status_and_replacement_needed(make(tmp_path), md5(str(new_file)), None) == verdict


@pytest.mark.parametrize("gone", ["missing", "parent-is-a-file"])
@pytest.mark.parametrize("immutable", [True, False])
def test_a_local_copy_that_is_gone_counts_as_none(tmp_path, new_file, gone, immutable):
    local_path = {"missing": tmp_path / "deleted-copy", "parent-is-a-file": new_file / "copy"}[gone]
    record = local_record(tmp_path, None, local_path=str(local_path), immutable=immutable)
    assert check_file_status_and_replacement_needed(record, md5(str(new_file)), None) == (MATCH, False)


def test_other_read_errors_of_a_local_copy_pass_up(tmp_path, new_file):
    record = local_record(tmp_path, None, local_path=str(tmp_path))  # a folder: it exists but cannot be read
    with pytest.raises(IsADirectoryError):
        check_file_status_and_replacement_needed(record, md5(str(new_file)), None)


async def test_a_file_whose_local_copy_was_deleted_is_uploaded(dataset, new_file, tmp_path, s_item, sync_record):
    file_uuid = uuid.uuid4()
    local_version(dataset, file_uuid, VERSIONS["C"], tmp_path / "deleted-by-the-user", immutable=True)
    await dataferry.upload_file(new_file, s_item, info(), sync_record)
    assert errors(sync_record) == []
    assert SAME_CREATED in log_lines(sync_record) and LOCAL_REPLACED not in log_lines(sync_record)
    assert read_version_bytes(file_uuid, VERSIONS["C"]) == NEW


def test_a_remote_md5_may_match_the_content_aware_checksum(new_file):
    record = remote_record(md5_checksum=md5_hex(OTHER))
    other = hashlib.md5(OTHER)
    assert ferry.has_MD5_match(record, md5(str(new_file)), other) is True


def test_anything_else_is_no_file_record(new_file):
    with pytest.raises(ValueError, match="^File {'uuid': 1} is not a valid file object$"):
        check_file_status_and_replacement_needed({"uuid": 1}, md5(str(new_file)), None)


async def test_the_file_identifier_comes_from_the_local_versions_first(dataset, new_file, tmp_path, s_item,
                                                                     sync_record):
    local_uuid, remote_uuid = uuid.uuid4(), uuid.uuid4()
    local_version(dataset, local_uuid, VERSIONS["L"])
    remote_version(dataset, remote_uuid, VERSIONS["C"], NEW, True, tmp_path)
    await dataferry.upload_file(new_file, s_item, info(), sync_record)
    # The remote version of the current number belongs to another identifier: no single version matches.
    [entry] = uploads(sync_record)
    assert (entry.file_uuid, entry.version_id) == (local_uuid, VERSIONS["C"])
    assert errors(sync_record)[0].message == "Error uploading file to server, will try again later."


def test_read_files_without_the_dataset_locally_counts_remote_versions_only(s_item, server, tmp_path):
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID)
    file_uuid = uuid.uuid4()
    for version in (3, 1):
        remote_version(s_item.datasetUUID, file_uuid, version)
    local, remote = ferry.read_files(s_item.datasetUUID, "data")
    assert local == {} and list(remote) == [3, 1]
    assert all(isinstance(record, FileReadRem) for record in remote.values())
