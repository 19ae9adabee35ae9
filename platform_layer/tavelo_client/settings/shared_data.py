import os
from functools import lru_cache
from pathlib import Path
from typing import Optional


@lru_cache(maxsize=16)
def _shared_data_dir(override: Optional[str], home: Optional[str]) -> Path:
    return Path(override) if override else Path.home() / ".tavelo" / "shared"


def shared_data_dir() -> Path:
    """Folder of the data shared by the platform's local tools (the agent database lives below it).

    ``TAVELO_SHARED_DATA_DIR`` overrides the per-user default. Read at every call (remote calls
    ask for it each time), so its answer is kept per value of the variables it depends on.
    """
    return _shared_data_dir(os.environ.get("TAVELO_SHARED_DATA_DIR"), os.environ.get("HOME"))
