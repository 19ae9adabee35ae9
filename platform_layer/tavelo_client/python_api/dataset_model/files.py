from datetime import datetime, timedelta, timezone

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def generate_version_id(created: datetime) -> int:
    """The version number of a file collected at `created`: microseconds since 1970 (a time without
    a zone counts as UTC). The same time gives the same number; it fits a signed 64-bit integer."""
    if created.tzinfo is None:
        created = created.replace(tzinfo=timezone.utc)
    return (created - _EPOCH) // timedelta(microseconds=1)
