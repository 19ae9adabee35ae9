"""The sync record: sections, lines, errors, uploads and its stored form."""

import json
import uuid
from datetime import datetime
from pathlib import Path
from types import SimpleNamespace

import pytest

from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager
from tavelo_sync_agent.sync.sync_records.models import ContentAwareChecksum


def md5_netcdf4(path):
    return "0" * 32


@pytest.fixture
def record():
    return SyncRecordManager(SimpleNamespace(id=7, dataIdentifier="site/a.nc"), 3, Path("/data/site/a.nc"))


def texts(entries):
    """Every title, line and error message, depth first, in order."""
    for entry in entries:
        yield entry.get("title") or entry.get("message") or entry.get("name")
        yield from texts(entry.get("entries", []))


def test_everything_added_is_kept_in_order_and_json_ready(record):
    with record.task("Running sync iteration 3"):
        record.add_log("Start of sync (normal)")
        with record.task("Upload files"):
            with record.add_upload_task("data.nc") as upload:
                upload.filename = "data.nc"
                upload.file_uuid = uuid.UUID(int=1)
                upload.version_id = 2
                upload.file_path = "/data/site/a.nc/data.nc"
                upload.file_m_time = datetime(2026, 1, 2, 3, 4, 5)
                upload.size = 10
                upload.fileType = "NETCDF"
                upload.md5 = "a" * 32
                upload.content_aware_checksum = ContentAwareChecksum.from_callable(md5_netcdf4, "b" * 32)
            record.add_log("Uploaded data.nc")
        record.add_error("failed to synchronize dataset with error", ValueError("bad"), "Traceback ...")
        form = record.to_dict()
    record.add_log("after the section")

    assert json.loads(json.dumps(form)) == form
    assert list(texts(form["entries"])) == [
        "Running sync iteration 3", "Start of sync (normal)", "Upload files", "data.nc",
        "Uploaded data.nc", "failed to synchronize dataset with error",
    ]
    (section,) = form["entries"]
    upload = section["entries"][1]["entries"][0]
    assert upload["file_uuid"] == str(uuid.UUID(int=1)) and upload["file_m_time"] == "2026-01-02T03:04:05"
    assert upload["content_aware_checksum"] == {"method": "md5_netcdf4", "checksum": "b" * 32}
    error = section["entries"][2]
    assert (error["exception"], error["traceback"]) == ("ValueError('bad')", "Traceback ...")
    assert (form["sync_item_id"], form["sync_iteration"], form["path"], form["has_errors"]) == (
        7, 3, str(Path("/data/site/a.nc")), True)
    assert record.to_dict()["entries"][-1] == {"type": "log", "message": "after the section"}


def test_errors_inside_the_blocks_pass_and_close_them(record):
    with pytest.raises(ConnectionError):
        with record.task("outer"):
            with record.add_upload_task("f.nc"):
                raise ConnectionError("down")
    record.add_log("outside")

    assert [entry["type"] for entry in record.to_dict()["entries"]] == ["task", "log"]
    assert not record.has_errors()


def test_has_errors_once_any_error_was_added(record):
    assert record.has_errors() is False
    with record.task("t"):
        record.add_error("upload failed", OSError(5, "io"), "tb")
    assert record.has_errors() is True
    assert record.to_dict()["has_errors"] is True


def test_a_record_without_path_or_entries():
    bare = SyncRecordManager(SimpleNamespace(id=1, dataIdentifier="k"), 1)
    assert bare.to_dict() == {
        "sync_item_id": 1, "dataIdentifier": "k", "sync_iteration": 1, "path": None, "has_errors": False,
        "entries": [],
    }
