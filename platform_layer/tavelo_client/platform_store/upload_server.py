"""The platform's upload server, as the stand-in runs it: a standard-library HTTP server on
127.0.0.1 (a free port) in a daemon thread, to which presigned upload links point.

A PUT to ``/upload/<file uuid>/<version id>`` streams the body to a temporary name beside the
version's place, computes the md5 itself and refuses the upload (400) when it differs from the
``Content-MD5`` header (hex); otherwise it takes a secured version back to ``pending`` (a
replacement), renames the file into place and only then marks the version ``secured`` with its
checksums, in one commit.
"""

import hashlib
import os
import socket
import struct
import tempfile
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional
from uuid import UUID

from sqlalchemy import update

from tavelo_client.remote.endpoints.models.types import FileStatusRem
from tavelo_client.platform_store.database import platform_session
from tavelo_client.platform_store.transfer import PlatformFiles, file_rows, version_blob_path

CHUNK = 1 << 20

_server: Optional["UploadServer"] = None


def running_url() -> Optional[str]:
    """The base address of the running upload server, or none."""
    return None if _server is None else _server.url


class UploadHandler(BaseHTTPRequestHandler):
    server: "UploadServer"

    def log_message(self, format, *args):  # quiet: tests read the store, not the log
        pass

    def do_PUT(self):
        parts = self.path.strip("/").split("/")
        try:
            if len(parts) != 3 or parts[0] != "upload":
                raise ValueError(self.path)
            file_uuid, version_id = UUID(parts[1]), int(parts[2])
            length = int(self.headers["Content-Length"])
        except (TypeError, ValueError):
            return self.answer(HTTPStatus.BAD_REQUEST, "malformed upload")
        with platform_session() as session:
            if not file_rows(session, PlatformFiles.uuid == file_uuid, PlatformFiles.version_id == version_id):
                return self.answer(HTTPStatus.NOT_FOUND, "no such file version")
        target = version_blob_path(file_uuid, version_id)
        target.parent.mkdir(parents=True, exist_ok=True)
        descriptor, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{version_id}.", suffix=".part")
        try:
            with os.fdopen(descriptor, "wb") as out:
                digest = self.receive(out, length)
            if digest is None:
                return self.drop_connection()
            if digest != (self.headers.get("Content-MD5") or "").lower():
                return self.answer(HTTPStatus.BAD_REQUEST, "md5 mismatch")
            # A replaced version is no longer secured while its old checksums describe other bytes.
            self.mark_pending(file_uuid, version_id)
            os.replace(temporary, target)
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
        self.mark_secured(file_uuid, version_id, digest, self.headers.get("X-Content-Aware-Checksum"))
        self.answer(HTTPStatus.OK, "secured")

    def receive(self, out, length: int) -> Optional[str]:
        """Streams the body into `out`; none when the connection is to be broken off."""
        md5 = hashlib.md5()
        left = length
        limit = self.server.take_break()
        while left > 0:
            want = min(CHUNK, left)
            if limit is not None:
                if limit <= 0:
                    return None
                want = min(want, limit)
            block = self.rfile.read(want)
            if not block:
                return None
            out.write(block)
            md5.update(block)
            left -= len(block)
            if limit is not None:
                limit -= len(block)
        return md5.hexdigest()

    def drop_connection(self):
        # A reset rather than an orderly close: the client sees its connection lost.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def mark_pending(self, file_uuid, version_id):
        with platform_session() as session:
            session.execute(
                update(PlatformFiles)
                .where(PlatformFiles.uuid == file_uuid, PlatformFiles.version_id == version_id)
                .where(PlatformFiles.status == FileStatusRem.secured)
                .values(status=FileStatusRem.pending)
            )

    def mark_secured(self, file_uuid, version_id, md5_hex, content_aware):
        with platform_session() as session:
            row = file_rows(session, PlatformFiles.uuid == file_uuid, PlatformFiles.version_id == version_id)[0]
            row.status = FileStatusRem.secured
            row.md5_checksum = md5_hex
            row.content_aware_checksum = content_aware

    def answer(self, status: HTTPStatus, text: str):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class UploadServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), UploadHandler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        self._break_after: Optional[int] = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self.serve_forever, args=(0.05,), name="tavelo-upload-server", daemon=True)

    def break_next_upload(self, after_bytes: int) -> None:
        """The next upload's connection is dropped after that many bytes of its body."""
        with self._lock:
            self._break_after = after_bytes

    def take_break(self) -> Optional[int]:
        with self._lock:
            limit, self._break_after = self._break_after, None
            return limit


def start_server() -> UploadServer:
    """Starts the upload server (one per process) and makes presigned links point at it."""
    global _server
    if _server is not None:
        raise RuntimeError("The upload server is running already")
    _server = UploadServer()
    _server._thread.start()
    return _server


def stop_server() -> None:
    global _server
    server, _server = _server, None
    if server is not None:
        server.shutdown()
        server.server_close()
        server._thread.join()
