"""Type stub of tavelo_sync_agent.backends.backends, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from pathlib import Path as Path
from tavelo_sync_agent.backends.sync_source_abstract import SyncSourceDatabaseBase as SyncSourceDatabaseBase
from tavelo_sync_agent.backends.sync_source_abstract import SyncSourceFileBase as SyncSourceFileBase
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceBackendNotFoundError as SyncSourceBackendNotFoundError
import dataclasses
import enum
import importlib
import logging
import site
import sys
import time
import typing

logger: logging.Logger
class BACKENDS(str, enum.Enum):
    NATIVE = 'tavelo_sync_agent_native'
    FOLDERBASE = 'tavelo_sync_agent_folderbase'
@dataclasses.dataclass
class SyncAgentInfo:
    identifier: str
    backend_name: str
    sync_module_name: str
    sync_module_class: str
    config_module_name: str
    config_module_class: str
    package_name: str
    package_path: typing.Optional[Path]
    package_version: typing.Optional[str]
    sync_class: typing.Type[typing.Union[SyncSourceDatabaseBase, SyncSourceFileBase]]
    config_class: type
SYNC_BACKENDS: dict
LAST_RELOAD_TIME: int
LAST_SCAN_TIME: int
RELOAD_INTERVAL: int
def get_sync_backends(reload: bool = False, scan: bool = False) -> dict[str, SyncAgentInfo]: ...
def get_source_config_class(backend_identifier: str) -> type: ...
def get_source_sync_class(backend_identifier: str) -> type: ...
