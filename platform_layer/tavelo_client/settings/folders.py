"""Folders of the client library, all below the shared-data folder (read at call time)."""

import os
import uuid
from pathlib import Path
from functools import lru_cache
from typing import Optional, Union

from tavelo_client.settings.shared_data import shared_data_dir

UUIDLike = Union[uuid.UUID, str]


def get_service_dir() -> Path:
    """Folder of background-service state (the agent's PID file lives here)."""
    return shared_data_dir() / "service"


def get_file_store_dir() -> Path:
    """Root of the local copies of file versions."""
    return shared_data_dir() / "files"


def create_file_dir(scope_uuid: UUIDLike, dataset_uuid: UUIDLike, file_uuid: UUIDLike, version_id: int) -> Path:
    """Folder of one file version's local copy; it is not created here.

    Every part goes through ``uuid.UUID`` or ``int`` so that no argument can lead out of the store.
    """
    return (
        get_file_store_dir()
        / str(uuid.UUID(str(scope_uuid)))
        / str(uuid.UUID(str(dataset_uuid)))
        / str(uuid.UUID(str(file_uuid)))
        / str(int(version_id))
    )


@lru_cache(maxsize=16)
def _platform_dir(override: Optional[str], shared: Path) -> Path:
    return Path(override) if override else shared / "platform"


def get_platform_dir() -> Path:
    """Folder of the platform stand-in's store: ``TAVELO_PLATFORM_DIR``, else ``platform`` in the shared-data folder."""
    return _platform_dir(os.environ.get("TAVELO_PLATFORM_DIR"), shared_data_dir())
