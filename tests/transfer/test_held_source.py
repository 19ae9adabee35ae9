"""What is hashed, uploaded and copied is the file that stood at the path when its upload began:
never what a link there leads to, whether the link stood there from the start or was swapped in
while the upload ran; a pipe, folder or link in the file's place is passed over with a warning."""

import logging
import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

import tavelo_sync_agent.sync.dataferry as ferry
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.dao.file import dao_file
from tavelo_client.platform_store.transfer import read_version_bytes
from tavelo_client.python_api.dataset_model.files import generate_version_id
from tavelo_client.remote.endpoints.file import file_read_by_name
from tavelo_sync_agent.sync.dataferry import dataferry, file_info

from conftest import COLLECTED, NEW, errors, local_version, log_lines, uploads

SECRET = b"a secret, 15 b."  # as long as NEW: no size tells the two apart
assert len(SECRET) == len(NEW)


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "outside" / "token"
    path.parent.mkdir()
    path.write_bytes(SECRET)
    return path


def info():
    return file_info("data", "data.bin", COLLECTED, None)


def swap_for_link(path: Path, target: Path) -> None:
    """Replaces the file by a link in one step, as a user of a shared folder can."""
    link = path.with_name(path.name + ".link")
    link.symlink_to(target)
    os.replace(link, path)


def platform_holds_no(dataset_uuid, content: bytes) -> bool:
    return all(read_version_bytes(v.uuid, v.version_id) != content
               for v in file_read_by_name(dataset_uuid, "data") if v.status.value == "secured")


def fifo(path, secret):
    path.unlink()
    os.mkfifo(path)


def folder(path, secret):
    path.unlink()
    path.mkdir()


STANDING = {
    "a link to an outside file": lambda path, secret: swap_for_link(path, secret),
    "a link to nothing": lambda path, secret: swap_for_link(path, path.parent / "missing"),
    "a pipe": fifo,
    "a folder": folder,
}


@pytest.mark.parametrize("make", STANDING.values(), ids=STANDING.keys())
async def test_what_is_no_regular_file_is_passed_over_with_a_warning(dataset, new_file, secret, s_item,
                                                                     sync_record, caplog, make):
    make(new_file, secret)
    with caplog.at_level(logging.WARNING, logger="tavelo_sync_agent.sync.dataferry"):
        with pytest.raises(OSError):
            await dataferry.upload_file(new_file, s_item, info(), sync_record)
    [warning] = [r for r in caplog.records if r.name == "tavelo_sync_agent.sync.dataferry"]
    assert warning.levelname == "WARNING" and str(new_file) in warning.getMessage()
    assert "not a regular file" in warning.getMessage()
    # Failed as a vanished file fails: before anything is recorded or created.
    assert log_lines(sync_record) == [] and errors(sync_record) == []
    assert file_read_by_name(dataset, "data") == []


def swap_before(monkeypatch, name, path, secret):
    """The file is swapped for a link to the secret just before the module calls `name`."""
    real = getattr(ferry, name)

    def swapped_first(*arguments):
        swap_for_link(path, secret)
        return real(*arguments)

    monkeypatch.setattr(ferry, name, swapped_first)


@pytest.mark.parametrize("step", ["read_files", "upload_file_to_server", "replace_local_file"],
                         ids=["before the checksums", "before the upload", "before the local copy"])
async def test_a_link_swapped_in_meanwhile_changes_nothing(dataset, new_file, secret, tmp_path, s_item, sync_record,
                                                          monkeypatch, step):
    # A mutable local copy of other content, so that the upload ends with a local copy.
    earlier = tmp_path / "earlier-copy"
    earlier.write_bytes(b"other content")
    file_uuid, version_id = uuid.uuid4(), generate_version_id(COLLECTED)
    local_version(dataset, file_uuid, version_id, earlier, immutable=False)
    swap_before(monkeypatch, step, new_file, secret)

    await dataferry.upload_file(new_file, s_item, info(), sync_record)

    assert errors(sync_record) == [] and new_file.is_symlink()
    assert read_version_bytes(file_uuid, version_id) == NEW
    with get_db_session_context() as session:
        [local] = dao_file.get_file_by_name(dataset, "data", session=session)
    assert Path(local.local_path).read_bytes() == NEW
    assert platform_holds_no(dataset, SECRET)
    # The record names the file by its own path.
    [entry] = uploads(sync_record)
    assert entry.file_path == str(new_file) and entry.size == len(NEW)
    assert not any("/proc/" in line for line in log_lines(sync_record))


def can_hide_proc() -> bool:
    if not sys.platform.startswith("linux") or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs none /proc"], capture_output=True)
    return probe.returncode == 0


WITHOUT_PROC = textwrap.dedent("""
    import asyncio, os, sys, tempfile, uuid
    from pathlib import Path
    sys.path.insert(0, sys.argv[1])
    import test_held_source as case
    import conftest
    from tavelo_client.platform_store import upload_server
    from tavelo_client.seed import reset_stand_in

    assert not os.path.exists("/proc/self/fd")
    work = Path(sys.argv[2])
    tempfile.tempdir = str(work / "tmp")
    reset_stand_in()
    upload_server.start_server()
    try:
        s_item = conftest.new_s_item(uuid.uuid4())
        sync_record = conftest.new_sync_record()
        conftest.remote_dataset(s_item.datasetUUID, s_item.scopeUUID)
        path = work / "data.bin"
        path.write_bytes(case.NEW)
        secret = work / "secret"
        secret.write_bytes(case.SECRET)
        real = case.ferry.read_files
        def swapped_first(*arguments):
            case.swap_for_link(path, secret)
            return real(*arguments)
        case.ferry.read_files = swapped_first
        asyncio.run(case.dataferry.upload_file(path, s_item, case.info(), sync_record))
        assert case.errors(sync_record) == [], case.errors(sync_record)
        [entry] = case.uploads(sync_record)
        assert case.read_version_bytes(entry.file_uuid, entry.version_id) == case.NEW
        # The private snapshot that stood in for the file is gone with its folder.
        assert os.listdir(work / "tmp") == []
    finally:
        upload_server.stop_server()
    print("ok")
""")


@pytest.mark.skipif(not can_hide_proc(), reason="needs a mount namespace to hide /proc in")
def test_without_proc_a_private_snapshot_stands_in_for_the_file(tmp_path):
    environment = {**os.environ, "TAVELO_SHARED_DATA_DIR": str(tmp_path / "shared"),
                   "TAVELO_PLATFORM_DIR": str(tmp_path / "platform")}
    environment.pop("TAVELO_PLATFORM_LATENCY", None)
    command = [sys.executable, "-c", WITHOUT_PROC, str(Path(__file__).parent), str(tmp_path)]
    done = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh", *command],
                          env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
