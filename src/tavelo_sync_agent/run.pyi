"""Type stub of tavelo_sync_agent.run, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from pathlib import Path as Path
from tavelo_client.exceptions import NoLoginInfoFoundException as NoLoginInfoFoundException
from tavelo_client.local.dao.file import dao_file_delete_queue as dao_file_delete_queue
from tavelo_client.local.database import get_db_session_context as get_db_session_tavelo
from tavelo_client.remote.api_tokens import api_token_session as api_token_session
from tavelo_client.remote.errors import CONNECTION_ERRORS as CONNECTION_ERRORS
from tavelo_client.remote.errors.tokens import TokenInvalid as TokenInvalid
from tavelo_client.remote.errors.tokens import TokenRevoked as TokenRevoked
from tavelo_client.settings.user_settings import get_user_settings as get_user_settings
from tavelo_client.sync.sync_scopes import sync_scopes as sync_scopes
from tavelo_sync_agent.backends.backends import BACKENDS as BACKENDS
from tavelo_sync_agent.backends.backends import get_source_sync_class as get_source_sync_class
from tavelo_sync_agent.crud.feedsets import crud_feedsets as crud_feedsets
from tavelo_sync_agent.crud.feedsets import init_feedsets as init_feedsets
from tavelo_sync_agent.crud.parcelings import crud_parcelings as crud_parcelings
from tavelo_sync_agent.crud.sync_status import crud_sync_status as crud_sync_status
from tavelo_sync_agent.db import get_db_session_context as get_db_session_context
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNotFoundError as SyncSourceNotFoundError
from tavelo_sync_agent.models.enums import SyncLoopStatus as SyncLoopStatus
from tavelo_sync_agent.models.enums import SyncSourceStatus as SyncSourceStatus
from tavelo_sync_agent.sologuard import should_continue_running as should_continue_running
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager as SyncRecordManager
from tavelo_sync_agent.turnkit import check_owner_credentials as check_owner_credentials
from tavelo_sync_agent.turnkit import get_available_user_subs as get_available_user_subs
from tavelo_sync_agent.turnkit import get_new_parcelings as get_new_parcelings
from tavelo_sync_agent.turnkit import get_next_sync_item as get_next_sync_item
from tavelo_sync_agent.turnkit import run_autoassign_scope_mappings as run_autoassign_scope_mappings
from tavelo_sync_agent.turnkit import sync_dataset as sync_dataset
import asyncio
import logging
import tavelo_client.remote.client.client as client
import time
import traceback
import typing

logger: logging.Logger
class SyncConf:
    """Timing constants of the sync loop, in seconds (and one count)."""
    SCOPE_SYNC_INTERVAL: int
    DELETE_HDF5_CACHE_INTERVAL: int
    USER_CHECK_INTERVAL: int
    AUTOASSIGN_INTERVAL: int
    CONNECTION_ERROR_DELAY: int
    ERROR_DELAY: int
    IDLE_DELAY: int
    N_RETRIES_BEFORE_ERROR: int
async def sync_loop(n_cycles: typing.Any = 0) -> typing.Any: ...
async def run_sync_iter(session_sync: typing.Any, session_tavelo: typing.Any, sync_iteration: typing.Any) -> typing.Any: ...
