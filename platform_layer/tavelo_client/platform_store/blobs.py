"""Where the platform keeps each secured version's bytes: ``files/<file uuid>/<version id>``
beside ``platform.db``. Standard library only (the upload server's process imports it)."""

from pathlib import Path
from uuid import UUID

from tavelo_client.settings.folders import get_platform_dir


def files_dir() -> Path:
    return get_platform_dir() / "files"


def version_blob_path(file_uuid, version_id: int) -> Path:
    """Where a secured version's bytes lie (identifiers normalised, so nothing leads out)."""
    return files_dir() / str(UUID(str(file_uuid))) / str(int(version_id))
