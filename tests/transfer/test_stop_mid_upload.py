"""The launcher's stop in the middle of a transfer: the upload is cut off, the stop leaves
upload_file unchanged and unrecorded, and the version is secured only by a later whole upload."""

import hashlib
import socket
import threading
from types import SimpleNamespace

import pytest

from tavelo_client.platform_store.transfer import read_version, read_version_bytes
from tavelo_client.remote.endpoints.models.types import FileStatusRem
from tavelo_sync_agent.__main__ import StopRequested
from tavelo_sync_agent.sync.dataferry import dataferry, file_info
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager

from conftest import COLLECTED, errors, local_dataset, remote_dataset, uploads

STOP = StopRequested("SIGTERM")


@pytest.fixture
def stop_after_a_megabyte(monkeypatch):
    """The stop signal's handler raising while the agent's thread sends the body (while armed)."""
    real, state = socket.socket.sendall, SimpleNamespace(armed=True, sent=0)

    def sendall(self, data, *args):
        if state.armed and threading.current_thread() is threading.main_thread():
            state.sent += len(data)
            if state.sent > 1 << 20:
                raise STOP
        return real(self, data, *args)

    monkeypatch.setattr(socket.socket, "sendall", sendall)
    return state


async def test_a_stop_cuts_the_transfer_off_and_a_later_upload_secures_the_same_version(
    s_item, server, tmp_path, sync_record, stop_after_a_megabyte
):
    remote_dataset(s_item.datasetUUID, s_item.scopeUUID)
    local_dataset(s_item.datasetUUID, s_item.scopeUUID)
    large = tmp_path / "large.bin"
    large.write_bytes(bytes(range(256)) * (16 << 12))
    info = file_info("data", "large.bin", COLLECTED, None)

    with pytest.raises(StopRequested) as raised:
        await dataferry.upload_file(large, s_item, info, sync_record)

    assert raised.value is STOP
    assert errors(sync_record) == []
    [entry] = uploads(sync_record)  # the upload entry is filled all the same
    assert read_version(entry.file_uuid, entry.version_id).status == FileStatusRem.pending

    stop_after_a_megabyte.armed = False
    again = SyncRecordManager(SimpleNamespace(id=1, dataIdentifier="data/one"), 2)
    await dataferry.upload_file(large, s_item, info, again)
    assert errors(again) == [] and [(e.file_uuid, e.version_id) for e in uploads(again)] == [
        (entry.file_uuid, entry.version_id)
    ]
    version = read_version(entry.file_uuid, entry.version_id)
    assert (version.status, version.md5_checksum) == (FileStatusRem.secured, hashlib.md5(large.read_bytes()).hexdigest())
    assert read_version_bytes(entry.file_uuid, entry.version_id) == large.read_bytes()
