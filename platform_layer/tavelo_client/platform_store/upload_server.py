"""The platform's upload server, as the stand-in runs it: a standard-library HTTP server on
127.0.0.1 (a free port), to which presigned upload links point.

``start_server()`` runs it in a process of its own, so that receiving and hashing uploads never
competes with the agent for its interpreter lock. The process ends when its parent stops it,
closes the pipe to it or dies (however it dies), and ignores Ctrl-C, which a terminal sends to
the whole process group: the parent decides when it stops. It imports only the standard
library, so that it starts within a fraction of a second.

A PUT to ``/upload/<file uuid>/<version id>?expires=..&signature=..`` is checked before
anything is written: the link's signature and expiry (``upload_links``), one length that is
given and not negative, a version the platform holds. The body then streams to a temporary
name beside the version's place; the server computes the md5 itself and refuses the upload
(400) when it differs from the ``Content-MD5`` header (hex); otherwise it takes a secured
version back to ``pending`` (a replacement), renames the file into place and only then marks
the version ``secured``, booking the size it stored and the md5 it verified, in one commit:
the record of a secured version states the bytes it holds, whatever the record said before.
Uploads to one version take those three steps one at a time, so that the last bytes renamed
into place are the ones booked.
A full disk (or database) is answered with 507, which the client raises as a storage error.
Refusals read the declared body first, so that the client reads the answer instead of a reset.
"""

import errno
import hashlib
import itertools
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Set, Tuple, Union
from urllib.parse import parse_qs, urlsplit
from uuid import UUID

from tavelo_client.platform_store.blobs import files_dir, version_blob_path
from tavelo_client.platform_store.upload_links import link_is_valid
from tavelo_client.settings.folders import get_platform_dir

CHUNK = 1 << 20
# A client that sends nothing for this long has gone; its upload is dropped.
IDLE_TIMEOUT = 60
PART_SUFFIX = ".part"
FULL_ERRNOS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}

_server: Union["UploadServer", "UploadServerProcess", None] = None


def running_url() -> Optional[str]:
    """The base address of the running upload server, or none."""
    return None if _server is None else _server.url


class Refusal(Exception):
    """An upload the server answers with an error status."""

    def __init__(self, status: HTTPStatus, text: str):
        super().__init__(text)
        self.status = status
        self.text = text


def is_storage_full(error: BaseException) -> bool:
    if isinstance(error, OSError):
        return error.errno in FULL_ERRNOS
    return isinstance(error, sqlite3.Error) and getattr(error, "sqlite_errorcode", None) == sqlite3.SQLITE_FULL


@contextmanager
def full_storage_refused() -> Iterator[None]:
    """A full disk or database becomes the answer 507; other errors pass (the connection drops)."""
    try:
        yield
    except (OSError, sqlite3.Error) as error:
        if is_storage_full(error):
            raise Refusal(HTTPStatus.INSUFFICIENT_STORAGE, "the platform's storage is full") from error
        raise


class VersionRecords:
    """The three statements the server runs on ``platform.db``, on one connection of its own
    (plain sqlite3: the process stays free of the ORM's start-up cost)."""

    def __init__(self):
        self._connection: Optional[sqlite3.Connection] = None
        self._lock = threading.Lock()

    def _execute(self, sql: str, parameters: tuple) -> sqlite3.Cursor:
        """Runs one statement in a transaction of its own (committed at once) while the lock is held."""
        if self._connection is None:
            connection = sqlite3.connect(get_platform_dir() / "platform.db", timeout=30, check_same_thread=False)
            connection.execute("PRAGMA synchronous=NORMAL")
            self._connection = connection
        with self._connection:
            return self._connection.execute(sql, parameters)

    def exists(self, file_uuid: UUID, version_id: int) -> bool:
        """Whether the platform holds a record of the version."""
        query = "SELECT 1 FROM files WHERE uuid = ? AND version_id = ?"
        with self._lock:
            try:
                row = self._execute(query, (str(file_uuid), version_id)).fetchone()
            except sqlite3.OperationalError as error:
                if "no such table" in str(error):
                    return False
                raise
        return row is not None

    def mark_pending(self, file_uuid: UUID, version_id: int) -> None:
        with self._lock:
            self._execute(
                "UPDATE files SET status = 'pending' WHERE uuid = ? AND version_id = ? AND status = 'secured'",
                (str(file_uuid), version_id),
            )

    def mark_secured(self, file_uuid: UUID, version_id: int, size: int, md5_hex: str, content_aware) -> bool:
        """Secures the version with the size and checksums of the bytes stored; false when its
        record is gone."""
        with self._lock:
            changed = self._execute(
                "UPDATE files SET status = 'secured', size = ?, md5_checksum = ?, content_aware_checksum = ?"
                " WHERE uuid = ? AND version_id = ?",
                (size, md5_hex, content_aware, str(file_uuid), version_id),
            )
            return changed.rowcount == 1

    def close(self) -> None:
        with self._lock:
            if self._connection is not None:
                self._connection.close()
                self._connection = None


class VersionLocks:
    """One lock per file version, held while an upload puts its bytes in place and books them;
    dropped once no upload holds or waits for it."""

    def __init__(self):
        self._guard = threading.Lock()
        self._locks: Dict[Tuple[UUID, int], List] = {}  # version -> [lock, uploads holding or waiting]

    @contextmanager
    def held(self, file_uuid: UUID, version_id: int) -> Iterator[None]:
        key = (file_uuid, version_id)
        with self._guard:
            entry = self._locks.setdefault(key, [threading.Lock(), 0])
            entry[1] += 1
        try:
            with entry[0]:
                yield
        finally:
            with self._guard:
                entry[1] -= 1
                if entry[1] == 0:
                    del self._locks[key]


# Numbers the temporary files of this process's uploads.
_part_numbers = itertools.count()


def open_part(folder: Path, version_id: int) -> Tuple[int, str]:
    """Creates a new temporary file for an upload of the version, readable by the owner only.
    The process id in its name tells a later server whether the upload may still be going on;
    a number of this process's own makes the name unique (a file of a process that had the
    same id before is passed over)."""
    while True:
        temporary = os.path.join(folder, f".{version_id}.{os.getpid()}.{next(_part_numbers)}{PART_SUFFIX}")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600), temporary
        except FileExistsError:
            continue


class UploadHandler(BaseHTTPRequestHandler):
    server: "UploadServer"
    # Keeps a client's connection open between its uploads.
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    # An answer's head and body leave in one write (flushed after each request), and at once.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet: tests read the store, not the log
        pass

    def do_PUT(self):
        # What is left of the body; a refusal reads it first, so that the answer reaches the client.
        self.body_left = 0
        try:
            self.body_left = self.declared_length()
            file_uuid, version_id = self.signed_version()
            self.check_record(file_uuid, version_id)
            if not self.store(file_uuid, version_id, self.body_left):
                return self.drop_connection()
        except Refusal as refusal:
            self.discard()
            return self.answer(refusal.status, refusal.text)
        self.answer(HTTPStatus.OK, "secured")

    def declared_length(self) -> int:
        if len(self.headers.get_all("Content-Length") or []) > 1:
            # Which of them the body follows is anyone's guess: nothing is read.
            self.close_connection = True
            raise Refusal(HTTPStatus.BAD_REQUEST, "more than one length")
        text = (self.headers.get("Content-Length") or "").strip()
        if not text:
            self.close_connection = True
            raise Refusal(HTTPStatus.LENGTH_REQUIRED, "an upload states its length")
        if not (text.isascii() and text.isdigit()):
            self.close_connection = True
            raise Refusal(HTTPStatus.BAD_REQUEST, "malformed length")
        return int(text)

    def signed_version(self):
        address = urlsplit(self.path)
        parts = address.path.strip("/").split("/")
        query = parse_qs(address.query)
        try:
            if len(parts) != 3 or parts[0] != "upload":
                raise ValueError(address.path)
            file_uuid, version_id = UUID(parts[1]), int(parts[2])
        except ValueError:
            raise Refusal(HTTPStatus.BAD_REQUEST, "malformed upload") from None
        expires, signature = (query.get(name, [""])[0] for name in ("expires", "signature"))
        if not link_is_valid(file_uuid, version_id, expires, signature):
            raise Refusal(HTTPStatus.FORBIDDEN, "the upload link is not signed by the platform or has expired")
        return file_uuid, version_id

    def check_record(self, file_uuid: UUID, version_id: int) -> None:
        if not self.server.records.exists(file_uuid, version_id):
            raise Refusal(HTTPStatus.NOT_FOUND, "no such file version")

    def store(self, file_uuid: UUID, version_id: int, length: int) -> bool:
        """Receives the body and secures the version; false when the connection is to be broken off."""
        target = version_blob_path(file_uuid, version_id)
        with full_storage_refused():
            target.parent.mkdir(parents=True, exist_ok=True)
            descriptor, temporary = open_part(target.parent, version_id)
        try:
            try:
                digest = self.receive(descriptor, length)
            finally:
                os.close(descriptor)
            if digest is None:
                return False
            if digest != (self.headers.get("Content-MD5") or "").lower():
                raise Refusal(HTTPStatus.BAD_REQUEST, "md5 mismatch")
            with self.server.version_locks.held(file_uuid, version_id):
                with full_storage_refused():
                    # A replaced version is no longer secured while its old checksums describe other bytes.
                    self.server.records.mark_pending(file_uuid, version_id)
                    os.replace(temporary, target)
                self.secure(file_uuid, version_id, length, digest)
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
        return True

    def secure(self, file_uuid: UUID, version_id: int, length: int, digest: str) -> None:
        with full_storage_refused():
            secured = self.mark_secured(file_uuid, version_id, length, digest, self.headers.get("X-Content-Aware-Checksum"))
        if not secured:
            raise Refusal(HTTPStatus.CONFLICT, "the version's record was removed during the upload")

    def mark_secured(self, file_uuid, version_id, size, md5_hex, content_aware) -> bool:
        return self.server.records.mark_secured(file_uuid, version_id, size, md5_hex, content_aware)

    def receive(self, descriptor: int, length: int) -> Optional[str]:
        """Streams the body into the file and answers its md5 (hex); none when the connection
        is to be broken off. A write error is raised (a full disk as a refusal)."""
        md5 = hashlib.md5()
        limit = self.server.take_break()
        while self.body_left > 0:
            want = min(CHUNK, self.body_left)
            if limit is not None:
                if limit <= 0:
                    return None
                want = min(want, limit)
            try:
                block = self.rfile.read(want)
            except OSError:
                return None
            if not block:
                return None
            self.body_left -= len(block)
            with full_storage_refused():
                self.write_all(descriptor, block)
            md5.update(block)
            if limit is not None:
                limit -= len(block)
        return md5.hexdigest()

    @staticmethod
    def write_all(descriptor: int, block: bytes) -> None:
        view = memoryview(block)
        while view:
            view = view[os.write(descriptor, view) :]

    def discard(self) -> None:
        try:
            while self.body_left > 0:
                block = self.rfile.read(min(CHUNK, self.body_left))
                if not block:
                    break
                self.body_left -= len(block)
        except OSError:
            self.close_connection = True

    def drop_connection(self):
        # A reset rather than an orderly close: the client sees its connection lost.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def answer(self, status: HTTPStatus, text: str):
        body = text.encode()
        try:
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


def process_is_gone(pid: int) -> bool:
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def is_stale_part(path: Path) -> bool:
    """A temporary upload file whose server process has ended (or that names none)."""
    fields = path.name[1 : -len(PART_SUFFIX)].split(".")
    if len(fields) != 3 or not fields[1].isdigit():
        return True
    if os.name == "nt":  # no signal 0 there: an upload that wrote nothing for a long while has ended
        return time.time() - path.stat().st_mtime > 2 * IDLE_TIMEOUT
    return process_is_gone(int(fields[1]))


def remove_stale_parts() -> int:
    """Removes what uploads cut off by a killed server left behind; answers how many."""
    removed = 0
    for path in files_dir().glob(f"*/.*{PART_SUFFIX}"):
        try:
            if is_stale_part(path):
                path.unlink()
                removed += 1
        except FileNotFoundError:
            pass
    return removed


class UploadServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), UploadHandler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        self.records = VersionRecords()
        self.version_locks = VersionLocks()
        self._break_after: Optional[int] = None
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        # Client connections still open, closed by stop(): a client that keeps its connection
        # then sees it closed instead of talking to a stopped server.
        self._open: Set[socket.socket] = set()

    def break_next_upload(self, after_bytes: int) -> None:
        """The next upload's connection is dropped after that many bytes of its body."""
        with self._lock:
            self._break_after = after_bytes

    def take_break(self) -> Optional[int]:
        with self._lock:
            limit, self._break_after = self._break_after, None
            return limit

    def process_request(self, request, client_address):
        with self._lock:
            self._open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def start_thread(self) -> "UploadServer":
        self._thread = threading.Thread(target=self.serve_forever, args=(0.05,), name="tavelo-upload-server", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
        with self._lock:
            still_open, self._open = self._open, set()
        for connection in still_open:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.records.close()
        if self._thread is not None:
            self._thread.join()


class UploadServerProcess:
    """The upload server in a child process, driven through a pipe: one command per line,
    each answered with one line."""

    def __init__(self):
        self._lock = threading.Lock()
        # -P: the caller's working folder never shadows the installed package.
        self._process = subprocess.Popen(
            [sys.executable, "-P", "-m", __name__], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        line = self._process.stdout.readline().decode().strip()
        if not line.startswith("http://"):
            self.stop()
            raise RuntimeError(f"The upload server did not start (exit status {self._process.returncode})")
        self.url = line

    @property
    def pid(self) -> int:
        return self._process.pid

    def break_next_upload(self, after_bytes: int) -> None:
        """The next upload's connection is dropped after that many bytes of its body."""
        with self._lock:
            self._process.stdin.write(f"break {int(after_bytes)}\n".encode())
            self._process.stdin.flush()
            self._process.stdout.readline()

    def stop(self) -> None:
        with self._lock:
            try:
                self._process.stdin.close()
            except OSError:
                pass
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process.stdout.close()


def start_server(in_thread: bool = False):
    """Starts the upload server (one per process) and makes presigned links point at it; with
    ``in_thread``, in a thread of this process (for tests that patch the handler)."""
    global _server
    if _server is not None:
        raise RuntimeError("The upload server is running already")
    if in_thread:
        remove_stale_parts()
        _server = UploadServer().start_thread()
    else:
        _server = UploadServerProcess()
    return _server


def stop_server() -> None:
    global _server
    server, _server = _server, None
    if server is not None:
        server.stop()


def obey_parent(server: UploadServer) -> None:
    """Runs the parent's commands; the end of the pipe (the parent stopped us, or died) stops the server."""
    for line in sys.stdin:
        command = line.split()
        if command[:1] == ["break"] and len(command) == 2:
            server.break_next_upload(int(command[1]))
        sys.stdout.write("ok\n")
        sys.stdout.flush()
    server.shutdown()


class ChildUploadServer(UploadServer):
    def __init__(self):
        super().__init__()
        self._parent = os.getppid()

    def service_actions(self):
        # A parent that died while a forked process of its own keeps the pipe open.
        if os.name != "nt" and os.getppid() != self._parent:
            os._exit(0)


def serve() -> None:
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    server = ChildUploadServer()
    remove_stale_parts()
    sys.stdout.write(server.url + "\n")
    sys.stdout.flush()
    threading.Thread(target=obey_parent, args=(server,), name="tavelo-upload-parent", daemon=True).start()
    # Looks for a stop (and a dead parent) ten times a second: the parent waits for this
    # process to end when it stops.
    server.serve_forever(0.1)
    server.server_close()
    server.records.close()


if __name__ == "__main__":
    serve()
