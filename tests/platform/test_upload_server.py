"""The platform stand-in's upload server as a service a user would trust: it writes only what a
link it signed carries, and books the size and md5 of the bytes it stored, also when several
uploads to one version arrive at once; it never leaves the client waiting for bytes that do not
come, nor its temporary files behind; a full disk is a storage error, not a lost connection."""

import hashlib
import http.client
import io
import itertools
import os
import stat
import subprocess
import sys
import threading
import time
import uuid
from datetime import datetime
from urllib.parse import urlsplit

import pytest

from tavelo_client.platform_store import upload_links, upload_server
from tavelo_client.platform_store.transfer import read_version, version_blob_path
from tavelo_client.remote.endpoints.dataset import dataset_create
from tavelo_client.remote.endpoints.file import file_create, file_generate_presigned_upload_link_single
from tavelo_client.remote.endpoints.models.dataset import DatasetCreate
from tavelo_client.remote.endpoints.models.file import FileCreate
from tavelo_client.remote.errors import CONNECTION_ERRORS, PlatformStorageFull, UploadRefused, UploadSourceChanged
from tavelo_client.remote.upload import single_part
from tavelo_client.remote.upload.checksums.any import md5

CONTENT = os.urandom(256 << 10)
REPLACEMENT = os.urandom(len(CONTENT))


@pytest.fixture
def record():
    """A pending version of CONTENT's size in a dataset of its own."""
    dataset = DatasetCreate(uuid=uuid.uuid4(), collected=datetime(2026, 1, 1), name="d", scope_uuid=uuid.uuid4())
    dataset_create(dataset)
    version = FileCreate(name="f", filename="f.bin", uuid=uuid.uuid4(), collected=datetime(2026, 1, 1),
                         size=len(CONTENT), version_id=7, ds_uuid=dataset.uuid)
    file_create(version)
    return version


def write(tmp_path, content: bytes, name: str = "f.bin"):
    path = tmp_path / name
    path.write_bytes(content)
    return path


def upload(record, path):
    link = file_generate_presigned_upload_link_single(record.uuid, record.version_id)
    single_part.upload_new_file_single(str(path), link, md5(str(path)), None)


def state(record):
    stored = read_version(record.uuid, record.version_id)
    blob = version_blob_path(record.uuid, record.version_id)
    return stored.status.value, stored.md5_checksum, blob.read_bytes() if blob.exists() else None


def booked(record):
    """The record's status, size and md5, and the size and md5 of the bytes stored."""
    stored = read_version(record.uuid, record.version_id)
    content = version_blob_path(record.uuid, record.version_id).read_bytes()
    return (stored.status.value, stored.size, stored.md5_checksum), ("secured", len(content),
                                                                       hashlib.md5(content).hexdigest())


def leftovers(record):
    folder = version_blob_path(record.uuid, record.version_id).parent
    return sorted(path.name for path in folder.glob(".*")) if folder.exists() else []


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


@pytest.fixture
def secured(server, record, tmp_path):
    upload(record, write(tmp_path, CONTENT))
    assert state(record) == ("secured", hashlib.md5(CONTENT).hexdigest(), CONTENT)
    return record


# Signed links


def put(url_path: str, headers, body: bytes = b""):
    """A PUT as any local process could send it (headers: a dict, or pairs, a name perhaps
    twice); answers the status."""
    address = urlsplit(upload_server.running_url())
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
    try:
        connection.putrequest("PUT", url_path, skip_accept_encoding=True)
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            connection.putheader(name, value)
        connection.endheaders()
        if body:
            connection.send(body)
        return connection.getresponse().status
    finally:
        connection.close()


def hostile_put(record, case: str):
    """A request that must not touch the secured version: its path and headers."""
    link = upload_links.signed_path(record.uuid, record.version_id)
    other = upload_links.signed_path(uuid.uuid4(), record.version_id)
    expired = upload_links.signed_path(record.uuid, record.version_id, now=time.time() - 2 * upload_links.LINK_LIFETIME)
    plain = f"/upload/{record.uuid}/{record.version_id}"
    full = {"Content-Length": str(len(REPLACEMENT)), "Content-MD5": hashlib.md5(REPLACEMENT).hexdigest()}
    empty = {"Content-MD5": hashlib.md5(b"").hexdigest()}
    return {
        "unsigned": (plain, full),
        "signature of another file": (plain + "?" + other.split("?", 1)[1], full),
        "other version": (link.replace(f"/{record.version_id}?", f"/{record.version_id + 1}?"), full),
        "forged signature": (link[:-4] + "0000", full),
        "expired": (expired, full),
        "negative length": (link, {**empty, "Content-Length": "-5"}),
        "missing length": (link, empty),
        "unsigned negative length": (plain, {**empty, "Content-Length": "-5"}),
        # Which length the body follows depends on who reads the request.
        "two lengths": (link, list(full.items()) + [("Content-Length", "5")]),
        "the same length twice": (link, list(full.items()) + [("Content-Length", str(len(REPLACEMENT)))]),
    }[case]


@pytest.mark.parametrize("case", ["unsigned", "signature of another file", "other version", "forged signature",
                                  "expired", "negative length", "missing length", "unsigned negative length",
                                  "two lengths", "the same length twice"])
def test_only_a_signed_link_with_one_length_writes_and_a_secured_version_keeps_its_bytes(secured, case):
    path, headers = hostile_put(secured, case)
    lengths = [value for name, value in (headers.items() if isinstance(headers, dict) else headers)
               if name == "Content-Length"]
    body = REPLACEMENT if str(len(REPLACEMENT)) in lengths else b""
    assert put(path, headers, body) in (400, 403, 411)
    assert state(secured) == ("secured", hashlib.md5(CONTENT).hexdigest(), CONTENT)
    assert leftovers(secured) == []


def test_the_signing_key_is_the_owners_only_and_links_carry_no_key(server, record, platform_dir):
    link = file_generate_presigned_upload_link_single(record.uuid, record.version_id).url
    key_file = platform_dir / upload_links.KEY_FILE_NAME
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert key_file.read_text().strip() not in link
    assert "signature=" in link and "expires=" in link


# What the record states of the bytes


@pytest.mark.parametrize("before", ["pending", "secured"])
@pytest.mark.parametrize("content", [CONTENT + b"grown", CONTENT[:1000]], ids=["grown", "shrunk"])
def test_the_record_books_the_size_and_md5_of_the_bytes_stored(server, record, tmp_path, before, content):
    # The record was made for CONTENT's size; the file changed before its upload (or its replacement).
    if before == "secured":
        upload(record, write(tmp_path, CONTENT, "first.bin"))
    upload(record, write(tmp_path, content))
    recorded, stored = booked(record)
    assert recorded == stored == ("secured", len(content), hashlib.md5(content).hexdigest())
    assert read_version(record.uuid, record.version_id).collected == record.collected
    assert leftovers(record) == []


def test_concurrent_uploads_to_one_version_leave_a_record_of_the_bytes_stored(server, record, tmp_path):
    contents = [os.urandom(len(CONTENT)) for _ in range(6)]
    paths = [write(tmp_path, content, f"{number}.bin") for number, content in enumerate(contents)]
    for round_ in range(30):
        start = threading.Barrier(len(paths))
        failures = []

        def send(path):
            start.wait()
            try:
                upload(record, path)
            except Exception as error:  # reported below, with the round
                failures.append(error)

        senders = [threading.Thread(target=send, args=(path,)) for path in paths]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(60)
        assert failures == [], f"round {round_}"
        recorded, stored = booked(record)
        assert recorded == stored, f"round {round_}"
        assert version_blob_path(record.uuid, record.version_id).read_bytes() in contents


# A file that changes while it is sent


class ShrinksWhenRead(io.FileIO):
    """The local file loses half its bytes once the upload has started reading it."""

    def read(self, size=-1):
        if os.path.getsize(self.name) == len(CONTENT):
            os.truncate(self.name, len(CONTENT) // 2)
        return super().read(size)


def test_a_file_that_shrinks_while_sent_fails_at_once_with_no_connection_error(server, record, tmp_path, monkeypatch):
    path = write(tmp_path, CONTENT)
    monkeypatch.setattr(single_part, "open", lambda name, mode: ShrinksWhenRead(name, mode), raising=False)
    started = time.monotonic()
    with pytest.raises(Exception) as raised:
        upload(record, path)
    # Well before the client's 60 s timeout, which a server waiting for the missing bytes would reach.
    assert time.monotonic() - started < 30
    assert isinstance(raised.value, UploadSourceChanged) and not isinstance(raised.value, CONNECTION_ERRORS)
    assert state(record) == ("pending", None, None)
    assert wait_for(lambda: leftovers(record) == [])


# Temporary files and a full disk


def reaped_process_id() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_a_start_removes_what_killed_uploads_left_and_keeps_what_a_running_one_writes(platform_dir):
    folder = platform_dir / "files" / str(uuid.uuid4())
    folder.mkdir(parents=True)
    stale = [folder / f".7.{reaped_process_id()}.abcdefgh.part", folder / ".7.abcdefgh.part"]
    live = folder / f".7.{os.getpid()}.abcdefgh.part"
    for path in stale + [live]:
        path.write_bytes(b"partial")
    upload_server.start_server()
    try:
        assert [path.exists() for path in stale + [live]] == [False, False, True]
    finally:
        upload_server.stop_server()


def test_an_upload_passes_over_a_temporary_name_taken_by_an_earlier_process_of_the_same_id(
    server_in_thread, record, tmp_path, monkeypatch
):
    monkeypatch.setattr(upload_server, "_part_numbers", itertools.count())
    folder = version_blob_path(record.uuid, record.version_id).parent
    folder.mkdir(parents=True)
    taken = f".{record.version_id}.{os.getpid()}.0.part"
    (folder / taken).write_bytes(b"partial")
    upload(record, write(tmp_path, CONTENT))
    assert state(record) == ("secured", hashlib.md5(CONTENT).hexdigest(), CONTENT)
    assert leftovers(record) == [taken] and (folder / taken).read_bytes() == b"partial"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
def test_a_full_disk_is_a_storage_error_and_the_version_stays_pending(server_in_thread, record, tmp_path, monkeypatch):
    real_open_part = upload_server.open_part

    def on_a_full_disk(*arguments):
        descriptor, name = real_open_part(*arguments)
        os.dup2(os.open("/dev/full", os.O_WRONLY), descriptor)
        return descriptor, name

    monkeypatch.setattr(upload_server, "open_part", on_a_full_disk)
    with pytest.raises(Exception) as raised:
        upload(record, write(tmp_path, CONTENT))
    # The platform is unavailable until it has room again: no fault of the file.
    assert isinstance(raised.value, PlatformStorageFull) and isinstance(raised.value, CONNECTION_ERRORS)
    assert state(record) == ("pending", None, None)
    assert leftovers(record) == []


# The server's own process


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="reads process states from /proc")
def test_the_server_runs_in_a_process_of_its_own_that_ends_with_its_parent():
    """Started by a process that is then killed, the server ends by itself."""
    script = (
        "import sys, time\n"
        "from tavelo_client.platform_store import upload_server\n"
        "server = upload_server.start_server()\n"
        "print(server.pid, flush=True)\n"
        "time.sleep(60)\n"
    )
    parent = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=os.environ)
    try:
        child = int(parent.stdout.readline())
        assert child != parent.pid and child != os.getpid()
    finally:
        parent.kill()
        parent.wait()
        parent.stdout.close()
    assert wait_for(lambda: not process_exists(child), seconds=5)


def process_exists(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/status") as status:
            return "\nState:\tZ" not in status.read()
    except FileNotFoundError:
        return False
