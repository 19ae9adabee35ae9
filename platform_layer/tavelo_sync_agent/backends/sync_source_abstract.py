"""Base classes of backend plug-ins.

The agent uses a backend's sync class as a class object and never instantiates it, so
every operation is a class method. ``sync_agent_name``, ``config_data_class`` and
``scope_requirement`` have no default: the registry and the backend description treat a
class without them as broken.
"""

import abc
import pathlib
from enum import Enum
from typing import Any, ClassVar, List, Optional, Union


class ScopeRequirement(str, Enum):
    """What a backend requires of a source's default scope."""

    REQUIRED = "required"
    OPTIONAL = "optional"
    NONE = "none"


class SyncSourceBase(abc.ABC):
    sync_agent_name: ClassVar[str]
    # A dataclass; its instances validate themselves with ``await validate(current_sync_source=...)``.
    config_data_class: ClassVar[type]
    scope_requirement: ClassVar[Union[ScopeRequirement, str]]
    supports_scope_mapping: ClassVar[bool] = False
    # True: a source of this backend belongs to the user who created it.
    has_owner: ClassVar[bool] = False
    live_sync_implemented: ClassVar[bool] = False

    @classmethod
    def sync_config(cls, config_data: dict) -> Any:
        """The configuration record built from a source's stored configuration."""
        return cls.config_data_class(**config_data)

    @classmethod
    async def checkLiveDataset(cls, sync_config: Any, s_item: Any, is_newest_item: bool) -> bool:
        """Whether the item is to be synchronised live; only asked when live sync is implemented."""
        return False

    @classmethod
    @abc.abstractmethod
    async def syncDatasetNormal(cls, sync_config: Any, s_item: Any, sync_record: Any) -> None:
        """Synchronise one item; raise, or record problems in ``sync_record``."""

    @classmethod
    async def syncDatasetLive(cls, sync_config: Any, s_item: Any, sync_record: Any) -> None:
        raise NotImplementedError


class SyncSourceDatabaseBase(SyncSourceBase):
    """A backend that finds new datasets by asking its own data store."""

    @classmethod
    @abc.abstractmethod
    async def getNewDatasets(cls, sync_config: Any, last_sync_item: Optional[Any]) -> List[Any]:
        """``SyncItemCreate`` records of the datasets newer than ``last_sync_item`` (or all, for none)."""


class SyncSourceFileBase(SyncSourceBase):
    """A backend whose datasets are found by scanning a folder tree."""

    # Folder depth of the datasets below the root.
    level: ClassVar[int]
    # True: each dataset is a single file rather than a folder.
    is_single_file: ClassVar[bool] = False

    @classmethod
    @abc.abstractmethod
    def rootPath(cls, sync_config: Any) -> pathlib.Path:
        """The root folder of the source's datasets."""
