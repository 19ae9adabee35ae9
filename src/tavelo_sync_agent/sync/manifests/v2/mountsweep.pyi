"""Type stub of tavelo_sync_agent.sync.manifests.v2.mountsweep, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from pathlib import Path as Path
from tavelo_sync_agent.sync.manifests.utility import dataset_get_mod_time as dataset_get_mod_time
from tavelo_sync_agent.sync.manifests.utility import enqueue_updates as enqueue_updates
import typing

ZN_DATASET_INFO_FILE: str
POLLER_RATE_INTERVAL: float
def mountsweep(root_path: typing.Any, current_manifest: typing.Any, update_queue: typing.Any, stop_event: typing.Any = None) -> typing.Any: ...
def dataset_explorer_full(root_path: typing.Any) -> typing.Any: ...
def dataset_explorer_quick(root_path: typing.Any, manifest_dict: typing.Any) -> typing.Any: ...
