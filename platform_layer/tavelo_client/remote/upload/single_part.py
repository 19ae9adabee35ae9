"""Single-part uploads of a whole file to a presigned link."""

import http.client
import os
from urllib.parse import urlsplit

from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.errors import UploadRefused

BLOCK = 1 << 20


def upload_new_file_single(file_path: str, upload_information, md5_checksum, md5_checksum_netcdf4) -> None:
    """Streams the file in one PUT with its md5 (and content-aware checksum, when given).

    A lost connection raises the host's connection errors; an answer other than 200 raises
    ``UploadRefused``.
    """
    ensure_reachable()
    address = urlsplit(upload_information.url)
    headers = {"Content-Length": str(os.path.getsize(file_path)), "Content-MD5": md5_checksum.hexdigest()}
    if md5_checksum_netcdf4 is not None:
        headers["X-Content-Aware-Checksum"] = md5_checksum_netcdf4.hexdigest()
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=60, blocksize=BLOCK)
    try:
        with open(file_path, "rb") as body:
            connection.request("PUT", address.path, body=body, headers=headers)
        response = connection.getresponse()
        answer = response.read().decode(errors="replace")
        if response.status != 200:
            raise UploadRefused(f"Upload refused ({response.status}): {answer}")
    finally:
        connection.close()
