"""Signed upload links: a link names one file version and an expiry, and carries an HMAC of
both made with the platform's secret key, so that only a holder of a link the platform issued
can write that version, and only until the link expires.

The key lies in ``upload.key`` in the platform folder, created readable by its owner only on
first use; it is never logged. A file there that holds no key of the platform's making (64
hexadecimal digits) is refused with ``KeyFileError``, never used as a key. Only the standard
library is imported here: the upload server's process reads the key too and should start quickly.
"""

import hashlib
import hmac
import os
import re
import secrets
import threading
import time
from pathlib import Path
from typing import Dict, Optional
from uuid import UUID

from tavelo_client.settings.folders import get_platform_dir

KEY_FILE_NAME = "upload.key"
# An upload starts right after its link is issued; an hour leaves room for a slow one.
LINK_LIFETIME = 3600

# What _create_key writes: 32 random bytes in hexadecimal.
KEY_TEXT = re.compile(r"[0-9a-fA-F]{64}")

_keys: Dict[Path, bytes] = {}
_lock = threading.Lock()


class KeyFileError(ValueError):
    """The key file holds no key of the platform's making."""


def key_file() -> Path:
    return get_platform_dir() / KEY_FILE_NAME


def _create_key(path: Path) -> None:
    """Writes a new key under a temporary name and links it into place, so that a reader never
    sees a half-written key and a second creator keeps the first one's."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with open(descriptor, "w", encoding="ascii") as stream:
            stream.write(secrets.token_hex(32))
        try:
            os.link(temporary, path)
        except FileExistsError:
            pass
    finally:
        temporary.unlink()


def _read_key(path: Path) -> bytes:
    """The key the file holds; KeyFileError when it holds none (a file of another program's, a
    damaged one): signing with whatever it holds would make every upload fail unexplained."""
    try:
        text = path.read_bytes().strip().decode("ascii")
    except UnicodeDecodeError:
        text = ""
    if not KEY_TEXT.fullmatch(text):
        raise KeyFileError(
            f"the upload key {path} holds no key of the platform's making (64 hexadecimal digits):"
            " move it aside, and the platform makes a new one"
        )
    return bytes.fromhex(text)


def check_key_file() -> None:
    """Raises KeyFileError when the key file exists and holds no key; a missing one is made on first use."""
    path = key_file()
    if path.exists():
        _read_key(path)


def signing_key() -> bytes:
    """The platform's upload key, created on first use."""
    path = key_file()
    with _lock:
        key = _keys.get(path)
        if key is None:
            if not path.exists():
                _create_key(path)
            key = _read_key(path)
            _keys[path] = key
        return key


def _signature(file_uuid: UUID, version_id: int, expires: int) -> str:
    message = f"{file_uuid}/{version_id}/{expires}".encode()
    return hmac.new(signing_key(), message, hashlib.sha256).hexdigest()


def signed_path(file_uuid, version_id: int, now: Optional[float] = None) -> str:
    """The path and query of an upload link for that version, valid for LINK_LIFETIME seconds."""
    file_uuid, version_id = UUID(str(file_uuid)), int(version_id)
    expires = int(now if now is not None else time.time()) + LINK_LIFETIME
    return f"/upload/{file_uuid}/{version_id}?expires={expires}&signature={_signature(file_uuid, version_id, expires)}"


def link_is_valid(file_uuid: UUID, version_id: int, expires: str, signature: str) -> bool:
    """True for a link the platform signed for that version and that has not expired."""
    try:
        expiry = int(expires)
    except (TypeError, ValueError):
        return False
    if expiry < time.time() or not signature or not signature.isascii():
        return False
    return hmac.compare_digest(_signature(file_uuid, version_id, expiry), signature)
