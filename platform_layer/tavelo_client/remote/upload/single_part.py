"""Single-part uploads of a whole file to a presigned link.

The connection to the upload server is kept open between uploads (one per thread), as any
HTTP client library keeps it; one that the server closed meanwhile is replaced before use,
never after a request went out on it.
"""

import http.client
import os
import socket
import threading
from http import HTTPStatus
from typing import BinaryIO, Optional, Tuple
from urllib.parse import urlsplit

from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.errors import PlatformStorageFull, UploadRefused, UploadSourceChanged

BLOCK = 1 << 20
TIMEOUT = 60

# The connection of the last upload in each thread, with its server's address.
_idle = threading.local()


def _is_usable(connection: http.client.HTTPConnection) -> bool:
    """An idle connection is usable while the server has sent nothing on it (not even its close)."""
    if connection.sock is None:
        return False
    timeout = connection.sock.gettimeout()
    connection.sock.settimeout(0)
    try:
        connection.sock.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        connection.sock.settimeout(timeout)
    return False


def _take_connection(address: Tuple[str, int]) -> http.client.HTTPConnection:
    kept: Optional[Tuple[Tuple[str, int], http.client.HTTPConnection]] = getattr(_idle, "kept", None)
    _idle.kept = None
    if kept is not None:
        if kept[0] == address and _is_usable(kept[1]):
            return kept[1]
        kept[1].close()
    return http.client.HTTPConnection(*address, timeout=TIMEOUT)


def send_exactly(connection: http.client.HTTPConnection, body: BinaryIO, length: int) -> None:
    """Sends the first `length` bytes of the file; a file that ends before raises at once."""
    left = length
    while left > 0:
        block = body.read(min(BLOCK, left))
        if not block:
            raise UploadSourceChanged(f"{body.name} shrank to {length - left} bytes while {length} were being uploaded")
        connection.send(block)
        left -= len(block)


def upload_new_file_single(file_path: str, upload_information, md5_checksum, md5_checksum_netcdf4) -> None:
    """Sends the file in one PUT with its length, its md5 (and content-aware checksum, when given).

    Exactly the length declared is sent: bytes appended meanwhile are left out (the server's md5
    then refuses the upload), a file that shrinks raises ``UploadSourceChanged``. A lost
    connection raises the host's connection errors; a full platform storage raises
    ``PlatformStorageFull``; another answer than 200 raises ``UploadRefused``.
    """
    ensure_reachable()
    address = urlsplit(upload_information.url)
    target = f"{address.path}?{address.query}" if address.query else address.path
    server = (address.hostname, address.port)
    connection = _take_connection(server)
    try:
        with open(file_path, "rb") as body:
            length = os.fstat(body.fileno()).st_size
            connection.putrequest("PUT", target, skip_accept_encoding=True)
            connection.putheader("Content-Length", str(length))
            connection.putheader("Content-MD5", md5_checksum.hexdigest())
            if md5_checksum_netcdf4 is not None:
                connection.putheader("X-Content-Aware-Checksum", md5_checksum_netcdf4.hexdigest())
            connection.endheaders()
            send_exactly(connection, body, length)
        response = connection.getresponse()
        answer = response.read().decode(errors="replace")
    except BaseException:
        connection.close()
        raise
    if connection.sock is not None:
        _idle.kept = (server, connection)
    if response.status == HTTPStatus.INSUFFICIENT_STORAGE:
        raise PlatformStorageFull(f"The platform's storage is full: {answer}")
    if response.status != HTTPStatus.OK:
        raise UploadRefused(f"Upload refused ({response.status}): {answer}")
