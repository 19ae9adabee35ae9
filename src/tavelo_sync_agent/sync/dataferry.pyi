"""Type stub of tavelo_sync_agent.sync.dataferry, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from datetime import datetime as datetime
from tavelo_client.local.dao.dataset import dao_dataset as dao_dataset
from tavelo_client.local.dao.file import dao_file as dao_file
from tavelo_client.local.database import get_db_session_context as get_db_session_context_tavelo
from tavelo_client.local.exceptions import DatasetNotFoundException as DatasetNotFoundException
from tavelo_client.local.models.dataset import DatasetCreate as DatasetCreateLocal
from tavelo_client.local.models.dataset import DatasetRead as DatasetReadLocal
from tavelo_client.local.models.dataset import DatasetUpdate as DatasetUpdateLocal
from tavelo_client.local.models.file import FileRead as FileReadLocal
from tavelo_client.local.models.file import FileSelect as FileSelectLocal
from tavelo_client.local.models.file import FileStatusLocal as FileStatusLocal
from tavelo_client.local.models.file import FileUpdate as FileUpdateLocal
from tavelo_client.python_api.dataset_model.files import generate_version_id as generate_version_id
from tavelo_client.remote.endpoints.dataset import dataset_create as dataset_create
from tavelo_client.remote.endpoints.dataset import dataset_read as dataset_read
from tavelo_client.remote.endpoints.dataset import dataset_read_by_alt_uid as dataset_read_by_alt_uid
from tavelo_client.remote.endpoints.dataset import dataset_update as dataset_update
from tavelo_client.remote.endpoints.file import FileSelect as FileSelect
from tavelo_client.remote.endpoints.file import file_create as file_create
from tavelo_client.remote.endpoints.file import file_generate_presigned_upload_link_single as file_generate_presigned_upload_link_single
from tavelo_client.remote.endpoints.file import file_read as file_read
from tavelo_client.remote.endpoints.file import file_read_by_name as file_read_by_name
from tavelo_client.remote.endpoints.models.dataset import DatasetCreate as DatasetCreate
from tavelo_client.remote.endpoints.models.dataset import DatasetRead as DatasetReadRem
from tavelo_client.remote.endpoints.models.dataset import DatasetUpdate as DatasetUpdateRem
from tavelo_client.remote.endpoints.models.file import FileCreate as FileCreate
from tavelo_client.remote.endpoints.models.file import FileRead as FileReadRem
from tavelo_client.remote.endpoints.models.types import FileStatusRem as FileStatusRem
from tavelo_client.remote.endpoints.models.types import FileType as FileType
from tavelo_client.remote.errors import CONNECTION_ERRORS as CONNECTION_ERRORS
from tavelo_client.remote.upload.checksums.any import md5 as md5
from tavelo_client.remote.upload.checksums.hdf5 import md5_netcdf4 as md5_netcdf4
from tavelo_client.remote.upload.single_part import upload_new_file_single as upload_new_file_single
from tavelo_client.settings.folders import create_file_dir as create_file_dir
from tavelo_sync_agent.crud.parcelings import crud_parcelings as crud_parcelings
from tavelo_sync_agent.schemas import SyncItemSchema as SyncItemSchema
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager as SyncRecordManager
from tavelo_sync_agent.sync.sync_records.models import ContentAwareChecksum as ContentAwareChecksum
import dataclasses
import enum
import json
import logging
import os
import tempfile
import typing
import uuid
import xarray as xr

logger: logging.Logger
@dataclasses.dataclass
class dataset_info:
    name: str
    datasetUUID: uuid.UUID
    scopeUUID: uuid.UUID
    created: datetime
    alt_uid: typing.Optional[str] = None
    description: typing.Optional[str] = None
    keywords: typing.List[str] = dataclasses.field(default_factory=list)
    attributes: typing.Dict[str, str] = dataclasses.field(default_factory=dict)
    ranking: int = 0
    creator: str = ''
    def __post_init__(self) -> typing.Any: ...
@dataclasses.dataclass
class file_info:
    name: str
    fileName: str
    created: datetime
    fileType: typing.Optional[FileType]
    creator: str = ''
    file_generator: typing.Optional[str] = None
    immutable_on_completion: bool = True
class FileCompatibility(enum.Enum):
    MATCH = 0
    MISMATCH = 1
    EMPTY = 2
class dataferry:
    @staticmethod
    async def create_or_update_dataset(live_mode: typing.Any, s_item: typing.Any, ds_info: typing.Any, sync_record: typing.Any, session: typing.Any = None) -> typing.Any: ...
    @staticmethod
    async def upload_xarray(xarray_object: typing.Any, s_item: typing.Any, f_info: typing.Any, sync_record: typing.Any) -> typing.Any: ...
    @staticmethod
    async def upload_JSON(content: typing.Any, s_item: typing.Any, f_info: typing.Any, sync_record: typing.Any) -> typing.Any: ...
    @staticmethod
    async def upload_file(file_path: typing.Any, s_item: typing.Any, f_info: typing.Any, sync_record: typing.Any) -> typing.Any: ...
def compare_and_prepare_update(ds_info: typing.Any, existing_dataset: typing.Any, updateSchema: typing.Any) -> typing.Any: ...
def read_files(dataset_uuid: typing.Any, file_name: typing.Any) -> typing.Any: ...
def check_file_status_and_replacement_needed(file: typing.Any, md5_checksum: typing.Any, md5_checksum_netcdf4: typing.Any) -> typing.Any: ...
def has_MD5_match(file: typing.Any, md5_checksum: typing.Any, md5_checksum_netcdf4: typing.Any) -> typing.Any: ...
def upload_file_to_server(file_path: typing.Any, file_uuid: typing.Any, file_version_id: typing.Any, md5_checksum: typing.Any, md5_checksum_netcdf4: typing.Any, replace_file: typing.Any, sync_record: typing.Any) -> typing.Any: ...
def replace_local_file(dataset_uuid: typing.Any, file_path: typing.Any, file: typing.Any, sync_record: typing.Any) -> typing.Any: ...
