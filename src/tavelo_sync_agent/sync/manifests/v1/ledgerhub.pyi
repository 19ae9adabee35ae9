"""Type stub of tavelo_sync_agent.sync.manifests.v1.ledgerhub, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from pathlib import Path as Path
from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time as dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.v1.mountsweep import mountsweep as mountsweep
from tavelo_sync_agent.sync.manifests.v1.treewatch import treewatch as treewatch
import dataclasses
import logging
import multiprocessing
import queue
import threading
import typing

logger: logging.Logger
@dataclasses.dataclass
class ManifestStateV1:
    root_path: Path
    current_manifest: typing.Dict[str, float]
    level: int
    is_NFS: bool = False
    is_single_file: bool = False
    update_queue: typing.Any = dataclasses.field(default_factory=queue.Queue)
    worker: typing.Optional[typing.Any] = None
    stop_event: typing.Optional[typing.Any] = None
    local_observer: typing.Optional[typing.Any] = None
    def get_updates(self) -> typing.Any: ...
    def get_last_change(self, identifier: typing.Any) -> typing.Any: ...
    def push_update(self, identifier: typing.Any, priority: typing.Any) -> typing.Any: ...
    def shutdown(self, timeout: typing.Any = 2.0) -> typing.Any: ...
    def _start_nfs_worker(self, manifest: typing.Any) -> typing.Any: ...
    def _ensure_nfs_worker_alive(self) -> typing.Any: ...
    def __post_init__(self) -> None: ...
