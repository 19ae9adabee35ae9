"""Type stub of tavelo_sync_agent.turnkit, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from tavelo_client.local.dao.dataset import dao_dataset as dao_dataset
from tavelo_client.local.dao.file import dao_file as dao_file
from tavelo_client.local.database import get_db_session_context as get_db_session_tavelo
from tavelo_client.local.exceptions import DatasetNotFoundException as DatasetNotFoundException
from tavelo_client.local.models.file import FileSelect as FileSelect
from tavelo_client.remote.api_tokens import get_api_info_from_user as get_api_info_from_user
from tavelo_client.remote.endpoints.models.types import FileType as FileType
from tavelo_client.remote.errors import CONNECTION_ERRORS as CONNECTION_ERRORS
from tavelo_client.settings.user_settings import get_user_settings as get_user_settings
from tavelo_sync_agent.backends.sync_source_abstract import SyncSourceDatabaseBase as SyncSourceDatabaseBase
from tavelo_sync_agent.crud.feedsets import crud_feedsets as crud_feedsets
from tavelo_sync_agent.crud.manifest import crud_manifest as crud_manifest
from tavelo_sync_agent.crud.parcelings import crud_parcelings as crud_parcelings
from tavelo_sync_agent.schemas import SyncItemCreate as SyncItemCreate
from tavelo_sync_agent.sync.manifests.ledgerhub import manifest_manager as manifest_manager
import logging
import typing

logger: logging.Logger
async def run_autoassign_scope_mappings(session_sync: typing.Any) -> typing.Any: ...
async def get_new_parcelings(sync_source: typing.Any, sync_cls: typing.Any, sync_config: typing.Any, session_sync: typing.Any) -> typing.Any: ...
async def get_next_sync_item(sync_source: typing.Any, sync_cls: typing.Any, sync_config: typing.Any, session_sync: typing.Any, session_tavelo: typing.Any, available_user_subs: typing.Any = None, offset: typing.Any = 0) -> typing.Any: ...
def check_live_DS_already_tried(s_item: typing.Any, session_tavelo: typing.Any) -> typing.Any: ...
def check_owner_credentials(sync_source: typing.Any) -> typing.Any: ...
def get_available_user_subs() -> typing.Any: ...
async def sync_dataset(sync_source: typing.Any, s_item: typing.Any, live_dataset: typing.Any, sync_record: typing.Any, sync_cls: typing.Any, sync_config: typing.Any, session_tavelo: typing.Any = None) -> typing.Any: ...
def remove_dataset_caches(s_item: typing.Any, session_tavelo: typing.Any, sync_record: typing.Any) -> typing.Any: ...
