"""Errors of the client library's remote calls.

Callers tell a lost connection from other failures by ``CONNECTION_ERRORS`` only:
the library's own ``PlatformUnreachable`` is deliberately no builtin ``ConnectionError``.
"""


class PlatformUnreachable(Exception):
    """The platform cannot be reached (offline switch, or no server listening)."""


CONNECTION_ERRORS = (PlatformUnreachable, ConnectionError, TimeoutError)


class RecordAlreadyExists(Exception):
    """A create of a record the platform already holds."""


class UploadRefused(Exception):
    """The upload server answered an upload with an error (a checksum mismatch, an unknown
    version, a length other than the version's recorded size, a link it did not sign)."""


class PlatformStorageFull(Exception):
    """The platform has no room to store the upload (its disk or database is full)."""


class UploadSourceChanged(Exception):
    """The local file ended before the length the upload declared: it shrank while being sent."""
