import logging
import os
import uuid
from types import SimpleNamespace

import pytest

import tavelo_sync_agent.sync.dataferry as ferry
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.dao.file import dao_file
from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.local.models.file import FileStatusLocal
from tavelo_client.settings.folders import create_file_dir, get_file_store_dir
from tavelo_client.remote.upload.checksums.any import md5
from tavelo_sync_agent.sync.dataferry import replace_local_file, upload_file_to_server

from conftest import local_dataset, local_version, log_lines


@pytest.fixture
def dataset(s_item):
    local_dataset(s_item.datasetUUID, s_item.scopeUUID)
    return s_item.datasetUUID


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "new.bin"
    path.write_bytes(b"new content")
    os.chmod(path, 0o640)
    os.utime(path, (1_600_000_000, 1_600_000_000))
    return path


@pytest.fixture
def old_copy():
    """An old local copy in the local file store, but not in the folder of the version replaced."""
    path = get_file_store_dir() / "earlier" / "data.bin"
    path.parent.mkdir(parents=True)
    path.write_bytes(b"old content")
    return path


def version_folder(s_item, version):
    return create_file_dir(s_item.scopeUUID, s_item.datasetUUID, version.uuid, version.version_id)


@pytest.fixture
def own_version(dataset, s_item):
    """A version's identity, and an old copy of it where the store itself puts one: in the
    version's folder (under a name other than the new copy's)."""
    file_uuid, version_id = uuid.uuid4(), 7
    path = create_file_dir(s_item.scopeUUID, s_item.datasetUUID, file_uuid, version_id) / "data-earlier.bin"
    path.parent.mkdir(parents=True)
    path.write_bytes(b"old content")
    return file_uuid, version_id, path


def stored(version):
    with get_db_session_context() as session:
        return next(v for v in dao_file.get_file_by_name(version.dataset_uuid, "data", session=session)
                    if v.uuid == version.uuid)


def store_files():
    root = get_file_store_dir()
    return sorted(p for p in root.rglob("*") if p.is_file()) if root.exists() else []


def test_the_new_copy_replaces_the_old_one_and_the_record_follows(dataset, s_item, source, own_version,
                                                                  sync_record):
    file_uuid, version_id, old_copy = own_version
    version = local_version(dataset, file_uuid, version_id, old_copy, immutable=False)
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    new_path = version_folder(s_item, version) / "data.bin"
    assert new_path.read_bytes() == b"new content"
    assert (new_path.stat().st_mtime, new_path.stat().st_mode & 0o777) == (1_600_000_000, 0o640)
    assert not old_copy.exists()
    record = stored(version)
    assert (record.status, record.local_path, record.synchronized) == (FileStatusLocal.complete, str(new_path), True)
    assert log_lines(sync_record) == [f"Copied new file to: {new_path}", f"Removed old local file: {old_copy}",
                                      "Local file replacement completed successfully"]
    assert store_files() == [new_path]


@pytest.mark.parametrize("old", ["none", "missing", "in-place"])
def test_without_an_old_copy_elsewhere_nothing_is_removed(dataset, s_item, source, tmp_path, sync_record, old):
    file_uuid = uuid.uuid4()
    in_place = create_file_dir(s_item.scopeUUID, s_item.datasetUUID, file_uuid, 1) / "data.bin"
    if old == "in-place":
        in_place.parent.mkdir(parents=True)
        in_place.write_bytes(b"old content")
    local_path = {"none": None, "missing": tmp_path / "gone.bin", "in-place": in_place}[old]
    version = local_version(dataset, file_uuid, 1, local_path)
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert in_place.read_bytes() == b"new content"
    assert not any(line.startswith("Removed") for line in log_lines(sync_record))
    assert stored(version).local_path == str(in_place)


def test_an_old_copy_in_the_version_folder_reached_through_a_link_is_removed(dataset, s_item, source, own_version,
                                                                              sync_record):
    file_uuid, version_id, old_copy = own_version
    alias = get_file_store_dir() / "alias"
    alias.symlink_to(old_copy.parent, target_is_directory=True)
    version = local_version(dataset, file_uuid, version_id, alias / old_copy.name, immutable=False)
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert not old_copy.exists()
    assert f"Removed old local file: {alias / old_copy.name}" in log_lines(sync_record)


OUTSIDE = {
    "elsewhere": lambda tmp_path: tmp_path / "user" / "data.bin",
    "climbing out": lambda tmp_path: get_file_store_dir() / ".." / ".." / "user" / "data.bin",
    "link out of the store": lambda tmp_path: get_file_store_dir() / "link" / "data.bin",
    "in another folder of the store": lambda tmp_path: get_file_store_dir() / "earlier" / "data.bin",
    "a link elsewhere leading into the version folder": lambda tmp_path: tmp_path / "user" / "shortcut.bin",
}


@pytest.mark.parametrize("where", OUTSIDE)
def test_an_old_copy_outside_the_version_folder_is_left_and_the_record_says_why(dataset, s_item, source, tmp_path,
                                                                                own_version, sync_record, where):
    file_uuid, version_id, in_folder = own_version
    users_file = tmp_path / "user" / "data.bin"
    users_file.parent.mkdir()
    users_file.write_bytes(b"the user's own file")
    (tmp_path / "user" / "shortcut.bin").symlink_to(in_folder)
    (get_file_store_dir() / "link").symlink_to(users_file.parent, target_is_directory=True)
    (get_file_store_dir() / "earlier").mkdir()
    (get_file_store_dir() / "earlier" / "data.bin").write_bytes(b"a file the store did not put here")
    others = get_file_store_dir() / "earlier" / "data.bin"
    before = {path: path.read_bytes() for path in [users_file, in_folder, others]}
    old_path = OUTSIDE[where](tmp_path)
    version = local_version(dataset, file_uuid, version_id, old_path)
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert {path: path.read_bytes() for path in before} == before
    assert (tmp_path / "user" / "shortcut.bin").is_symlink()
    new_path = version_folder(s_item, version) / "data.bin"
    assert new_path.read_bytes() == b"new content" and stored(version).local_path == str(new_path)
    assert log_lines(sync_record) == [
        f"Copied new file to: {new_path}",
        f"Old local file {old_path} left in place: it lies outside the version's folder {new_path.parent}",
        "Local file replacement completed successfully"]


class LiveRecords:
    """A local store whose records are live objects: an update changes the caller's record too."""

    def __init__(self, record):
        self.record = record

    def update(self, selection, update, session, update_modified_by=True):
        written = dao_file.update(selection, update, session, update_modified_by=update_modified_by)
        for field, value in update.model_dump(exclude_unset=True).items():
            setattr(self.record, field, value)
        return written


def test_the_old_copy_is_found_also_when_the_record_is_updated_in_place(dataset, s_item, source, own_version,
                                                                        sync_record, monkeypatch):
    file_uuid, version_id, old_copy = own_version
    version = local_version(dataset, file_uuid, version_id, old_copy)
    monkeypatch.setattr(ferry, "dao_file", LiveRecords(version))
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert not old_copy.exists()
    assert f"Removed old local file: {old_copy}" in log_lines(sync_record)


def test_an_old_copy_that_cannot_be_removed_is_reported_and_left(dataset, s_item, source, own_version, sync_record,
                                                                 caplog):
    file_uuid, version_id, old_copy = own_version
    undeletable = old_copy.parent / "a-folder"
    undeletable.mkdir()
    version = local_version(dataset, file_uuid, version_id, undeletable)
    with caplog.at_level(logging.WARNING, logger="tavelo_sync_agent.sync.dataferry"):
        replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert any(line.startswith(f"Warning: Could not remove old file {undeletable}: ")
               for line in log_lines(sync_record))
    assert caplog.records[-1].getMessage().startswith(f"Could not remove old file {undeletable}: ")
    assert log_lines(sync_record)[-1] == "Local file replacement completed successfully"
    assert stored(version).status == FileStatusLocal.complete


class BrokenDao:
    def update(self, *args, **kwargs):
        raise RuntimeError("record update failed")


def block_the_scope_folder(monkeypatch, s_item):
    # A file where the version folders should go: the folder cannot be made.
    blocker = get_file_store_dir() / str(s_item.scopeUUID)
    blocker.write_text("in the way")
    return blocker


@pytest.mark.parametrize("breaks, error", [
    (lambda mp, s_item: mp.setattr(ferry, "dao_file", BrokenDao()), RuntimeError),
    (block_the_scope_folder, OSError),
], ids=["record-update", "folder"])
def test_a_failure_keeps_the_old_copy_and_record(dataset, s_item, source, old_copy, sync_record, monkeypatch,
                                                 caplog, breaks, error):
    version = local_version(dataset, uuid.uuid4(), 3, old_copy)
    blocker = breaks(monkeypatch, s_item)
    with pytest.raises(error):
        replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert old_copy.read_bytes() == b"old content"
    assert stored(version).local_path == str(old_copy) and stored(version).status == FileStatusLocal.pending
    assert set(store_files()) - {blocker} == {old_copy}
    message = f"Failed to replace local file for {version.uuid}: "
    assert log_lines(sync_record)[-1].startswith("Error: " + message)
    failure = caplog.records[-1]
    assert failure.getMessage().startswith(message) and failure.levelname == "ERROR"
    assert failure.exc_info and issubclass(failure.exc_info[0], error)


@pytest.mark.parametrize("filename", ["../escape.bin", "a/b.bin", "/etc/passwd", "..", ".", "", "C:evil.bin",
                                      "a\\b.bin"])
def test_a_name_that_leaves_the_version_folder_is_refused(dataset, s_item, source, old_copy, sync_record,
                                                          filename):
    version = local_version(dataset, uuid.uuid4(), 1, old_copy).model_copy(update={"filename": filename})
    with pytest.raises(ValueError, match="not a plain file name") as raised:
        replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert repr(filename) in str(raised.value)
    assert old_copy.read_bytes() == b"old content" and store_files() == [old_copy]
    assert log_lines(sync_record)[-1].startswith(f"Error: Failed to replace local file for {version.uuid}: ")


# Names Windows would turn into something else: a device, a stream of another
# file, or a name without its trailing dot or blank. Plain names on Linux.
WINDOWS_ONLY_REFUSED = ["CON", "con.txt", "NUL.tar.gz", "Aux", "prn.bin", "COM1", "lpt9.log", "com\u00b9.bin",
                        "CON .txt", "one:two.bin", "data.bin:stream", "name.", "name ", "data.bin. "]
PLAIN_ON_WINDOWS = ["CONSOLE.txt", "COM10", "LPT0.bin", "con-fig.txt", "a.b.c", ".hidden", "NULL"]


@pytest.fixture
def windows_host(monkeypatch):
    """The module's host says it runs on Windows; the file functions stay this system's."""
    monkeypatch.setattr(ferry, "os", SimpleNamespace(**{**vars(os), "name": "nt"}))


def copy_named(dataset, s_item, source, sync_record, filename, old_copy=None):
    version = local_version(dataset, uuid.uuid4(), 1, old_copy).model_copy(update={"filename": filename})
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    return version_folder(s_item, version) / filename


@pytest.mark.parametrize("filename", WINDOWS_ONLY_REFUSED)
def test_on_windows_a_name_windows_would_change_is_refused(dataset, s_item, source, old_copy, sync_record,
                                                           windows_host, filename):
    with pytest.raises(ValueError, match="not a plain file name") as raised:
        copy_named(dataset, s_item, source, sync_record, filename, old_copy)
    assert repr(filename) in str(raised.value)
    assert old_copy.read_bytes() == b"old content" and store_files() == [old_copy]


@pytest.mark.parametrize("host, filename", [("linux", name) for name in PLAIN_ON_WINDOWS + WINDOWS_ONLY_REFUSED] +
                                            [("windows", name) for name in PLAIN_ON_WINDOWS])
def test_a_plain_name_of_the_host_is_copied(dataset, s_item, source, sync_record, request, host, filename):
    if host == "windows":
        request.getfixturevalue("windows_host")
    assert copy_named(dataset, s_item, source, sync_record, filename).read_bytes() == b"new content"


def test_a_source_path_that_is_not_utf8_is_copied(dataset, s_item, tmp_path, sync_record):
    source = tmp_path / os.fsdecode(b"caf\xe9.bin")
    source.write_bytes(b"new content")
    version = local_version(dataset, uuid.uuid4(), 1)
    replace_local_file(s_item.datasetUUID, str(source), version, sync_record)
    assert (version_folder(s_item, version) / "data.bin").read_bytes() == b"new content"


def test_a_missing_source_fails_first(dataset, s_item, old_copy, tmp_path, sync_record):
    version = local_version(dataset, uuid.uuid4(), 1, old_copy)
    with pytest.raises(FileNotFoundError, match="^Source file not found: "):
        replace_local_file(s_item.datasetUUID, str(tmp_path / "nothing"), version, sync_record)
    assert log_lines(sync_record) == [] and old_copy.exists()


def test_a_dataset_missing_locally_touches_no_file(dataset, s_item, source, old_copy, sync_record):
    version = local_version(dataset, uuid.uuid4(), 1, old_copy)
    with pytest.raises(DatasetNotFoundException):
        replace_local_file(uuid.uuid4(), str(source), version, sync_record)
    assert store_files() == [old_copy]
    assert log_lines(sync_record)[-1].startswith("Error: Failed to replace local file for ")


@pytest.mark.parametrize("found", [0, 2])
def test_a_selection_that_is_not_one_version_fails(source, sync_record, caplog, monkeypatch, found):
    selections = []
    monkeypatch.setattr(ferry, "file_read", lambda selection: selections.append(selection) or ["version"] * found)
    file_uuid = uuid.uuid4()
    with pytest.raises(ValueError, match=f"^Expected exactly 1 file, found {found} for "):
        upload_file_to_server(source, file_uuid, 5, md5(str(source)), None, False, sync_record)
    assert (selections[0].uuid, selections[0].version_id) == (file_uuid, 5)
    assert log_lines(sync_record) == ["Uploading file to server with version id 5 (if needed)",
                                      f"Error uploading file to server: Expected exactly 1 file, found {found} for "
                                      f"{selections[0]}"]
    failure = caplog.records[-1]
    assert failure.getMessage().startswith(f"Failed to upload file {file_uuid} version 5: Expected")
    assert failure.exc_info and failure.exc_info[0] is ValueError
