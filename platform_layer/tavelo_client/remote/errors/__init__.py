"""Errors of the client library's remote calls.

Callers tell a lost connection from other failures by ``CONNECTION_ERRORS`` only:
the library's own ``PlatformUnreachable`` is deliberately no builtin ``ConnectionError``.
A full platform storage (``PlatformStorageFull``) counts as unavailable too.
"""


class PlatformUnreachable(Exception):
    """The platform cannot be reached (offline switch, or no server listening)."""


class PlatformStorageFull(Exception):
    """The platform has no room to store a record or an upload (its disk or database is full)."""


# A platform that cannot store is as unavailable as one that cannot be reached: no fault of
# the dataset at hand, and over once the platform has room again.
CONNECTION_ERRORS = (PlatformUnreachable, PlatformStorageFull, ConnectionError, TimeoutError)


class RecordAlreadyExists(Exception):
    """A create of a record the platform already holds."""


class UploadRefused(Exception):
    """The upload server answered an upload with an error (a checksum mismatch, an unknown
    version, a link it did not sign or that has expired, a malformed request)."""


class UploadSourceChanged(Exception):
    """The local file ended before the length the upload declared: it shrank while being sent."""
