import os
from pathlib import Path


def shared_data_dir() -> Path:
    """Folder of the data shared by the platform's local tools (the agent database lives below it).

    ``TAVELO_SHARED_DATA_DIR`` overrides the per-user default.
    """
    override = os.environ.get("TAVELO_SHARED_DATA_DIR")
    if override:
        return Path(override)
    return Path.home() / ".tavelo" / "shared"
