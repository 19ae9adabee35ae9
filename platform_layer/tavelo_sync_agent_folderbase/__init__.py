"""Backend plug-in for trees of dataset folders on a local disk or a network share.

A folder that holds the dataset info file is a dataset (the version 2 layout); its key is its
path relative to the source's root folder. Syncing a dataset creates or updates its record
(name: the folder's name, alternative identifier: the key) and uploads every file of the
folder at any depth, hidden names (beginning with ".") left out.
"""

import os
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, List

from tavelo_sync_agent.backends.sync_source_abstract import ScopeRequirement, SyncSourceFileBase

__version__ = "0.1.0"


@dataclass
class FolderBaseConfig:
    root_folder: Path
    # True: the folder lies on a network share, which is polled instead of watched.
    is_server_folder: bool = False

    def __post_init__(self) -> None:
        # The store keeps the path as text.
        self.root_folder = Path(self.root_folder)

    async def validate(self, current_sync_source: Any = None) -> None:
        if not self.root_folder.is_dir():
            raise ValueError(f"The root folder {self.root_folder} is not an existing folder")


def modified_at(path: Path) -> datetime:
    """The modification time as a UTC time without zone, to the microsecond: the same file
    gives the same time, and with it the same version number, on every sync."""
    return datetime.fromtimestamp(path.stat().st_mtime, timezone.utc).replace(tzinfo=None)


def dataset_name(folder: Path) -> str:
    # The root itself (key ".") is named after the root folder.
    return Path(os.path.abspath(folder)).name


def dataset_files(folder: Path) -> List[Path]:
    """Every regular file below the folder, hidden files and folders left out, in a stable order."""
    found = []
    for directory, subfolders, files in os.walk(folder):
        subfolders[:] = sorted(name for name in subfolders if not name.startswith("."))
        for name in sorted(files):
            path = Path(directory, name)
            if not name.startswith(".") and path.is_file() and not path.is_symlink():
                found.append(path)
    return found


class FolderBaseSync(SyncSourceFileBase):
    sync_agent_name = "Dataset folders"
    config_data_class = FolderBaseConfig
    scope_requirement = ScopeRequirement.REQUIRED
    # None: the version 2 layout, a folder is a dataset when it holds the info file.
    level = None
    is_single_file = False

    @classmethod
    def rootPath(cls, sync_config: FolderBaseConfig) -> Path:
        return Path(sync_config.root_folder)

    @classmethod
    async def syncDatasetNormal(cls, sync_config: FolderBaseConfig, s_item: Any, sync_record: Any) -> None:
        # The registry imports and reloads this module on every scan; the transfer toolbox
        # (and the item store behind it) is loaded only by a sync.
        from tavelo_sync_agent.sync.dataferry import dataferry, dataset_info, file_info

        # Connection errors pass through to the runner; an unreadable or vanished file fails
        # this attempt (the transfer records it, or its error reaches the runner).
        folder = cls.rootPath(sync_config) / s_item.dataIdentifier
        ds_info = dataset_info(
            name=dataset_name(folder),
            datasetUUID=s_item.datasetUUID,
            scopeUUID=s_item.scopeUUID,
            created=modified_at(folder),
            alt_uid=s_item.dataIdentifier,
        )
        await dataferry.create_or_update_dataset(False, s_item, ds_info, sync_record)
        for path in dataset_files(folder):
            f_info = file_info(
                name=path.relative_to(folder).as_posix(),
                fileName=path.name,
                created=modified_at(path),
                fileType=None,
            )
            await dataferry.upload_file(path, s_item, f_info, sync_record)
