"""Backend plug-in for trees of dataset folders on a local disk or a network share.

A folder that holds the dataset info file is a dataset (the version 2 layout); its key is its
path relative to the source's root folder. Syncing a dataset creates or updates its record
(name: the folder's name, alternative identifier: the key) and uploads every file of the
folder at any depth, hidden names (beginning with ".") left out.

Nothing outside the root is read: a key that leads out of it fails its item, and a dataset
folder that is a link is passed over, as the scan passes it over. Links below a dataset
folder are not followed, and names that are not valid UTF-8, which the platform cannot
hold, are passed over with a warning.
"""

import logging
import os
import stat
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, List, Optional

from tavelo_sync_agent.backends.sync_source_abstract import ScopeRequirement, SyncSourceFileBase

__version__ = "0.1.0"

logger = logging.getLogger(__name__)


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


def modified_at(path: Path, follow_symlinks: bool = True) -> datetime:
    """The modification time as a UTC time without zone, to the microsecond: the same file
    gives the same time, and with it the same version number, on every sync."""
    status = path.stat(follow_symlinks=follow_symlinks)
    return datetime.fromtimestamp(status.st_mtime, timezone.utc).replace(tzinfo=None)


def dataset_name(folder: Path) -> str:
    # The root itself (key ".") is named after the root folder.
    return Path(os.path.abspath(folder)).name


# The bit of a Windows reparse tag that marks a name surrogate: an entry that stands for
# another path, as a symbolic link or a junction (the folder link that any user may make)
# does. Neither pathlib nor os.path.islink counts a junction as a link, so os.walk enters one.
NAME_SURROGATE = 0x20000000


def is_link(path: Path) -> bool:
    """Whether the entry itself leads elsewhere: a symbolic link, or on Windows a junction."""
    try:
        status = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISLNK(status.st_mode) or bool(getattr(status, "st_reparse_tag", 0) & NAME_SURROGATE)


def dataset_folder(root: Path, key: str) -> Optional[Path]:
    """The dataset folder that the key names below the root, or None when it is a link.

    A key that is absolute or climbs with ".." would replace or leave the root, and so
    would a folder on the way that links elsewhere: ValueError."""
    relative = Path(key)
    if relative.anchor or ".." in relative.parts:
        raise ValueError(f"The dataset key {key!r} does not name a folder below the root folder {root}")
    folder = root / relative
    # The root itself may be a link; the user chose it.
    if relative.parts and is_link(folder):
        return None
    if not folder.resolve().is_relative_to(root.resolve()):
        raise ValueError(f"The dataset folder {folder} lies outside the root folder {root}")
    return folder


def is_utf8(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def dataset_files(folder: Path) -> tuple[List[Path], List[Path]]:
    """Every regular file below the folder, hidden files and folders left out, in a stable
    order; and, apart, the files and folders passed over because their names (relative to
    the folder) are not valid UTF-8."""
    found: List[Path] = []
    unnamed: List[Path] = []
    for directory, subfolders, files in os.walk(folder):
        visible = sorted(name for name in subfolders if not name.startswith("."))
        unnamed.extend(Path(directory, name) for name in visible if not is_utf8(name))
        subfolders[:] = [name for name in visible if is_utf8(name) and not is_link(Path(directory, name))]
        for name in sorted(files):
            path = Path(directory, name)
            if name.startswith(".") or not path.is_file() or path.is_symlink():
                continue
            (found if is_utf8(name) else unnamed).append(path)
    return found, unnamed


def warn(sync_record: Any, message: str) -> None:
    """A warning in the agent's log and in the item's sync record, where the user looks."""
    logger.warning("%s", message)
    sync_record.add_log(message)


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
        folder = dataset_folder(cls.rootPath(sync_config), s_item.dataIdentifier)
        if folder is None:
            warn(sync_record, f"Passing over the dataset folder {s_item.dataIdentifier!r}: it is a link")
            return
        ds_info = dataset_info(
            name=dataset_name(folder),
            datasetUUID=s_item.datasetUUID,
            scopeUUID=s_item.scopeUUID,
            created=modified_at(folder),
            alt_uid=s_item.dataIdentifier,
        )
        await dataferry.create_or_update_dataset(False, s_item, ds_info, sync_record)
        files, unnamed = dataset_files(folder)
        if unnamed:
            # Escaped, as the names cannot be written as they are.
            names = ", ".join(ascii(path.relative_to(folder).as_posix()) for path in unnamed)
            where = ascii(str(folder))
            warn(sync_record, f"Passing over {len(unnamed)} name(s) in {where} that are not valid UTF-8: {names}")
        for path in files:
            f_info = file_info(
                name=path.relative_to(folder).as_posix(),
                fileName=path.name,
                # The file's own time: a link put in its place since the scan is not followed
                # (nor uploaded: the transfer refuses it).
                created=modified_at(path, follow_symlinks=False),
                fileType=None,
            )
            await dataferry.upload_file(path, s_item, f_info, sync_record)
