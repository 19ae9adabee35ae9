"""File endpoints of the platform, served from the stand-in's store. Plain blocking calls.

A version's record is created first (status ``pending``); its content arrives through a
presigned single-part upload to the platform's upload server, which marks it ``secured``.

The statements are built once and run on a plain connection: a read commits nothing, a write
commits once.
"""

from typing import List
from uuid import UUID

from pydantic import BaseModel
from sqlalchemy import bindparam, exists, insert, select
from sqlalchemy.exc import IntegrityError

from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.endpoints.models.file import FileCreate, FileRead
from tavelo_client.remote.endpoints.models.types import FileStatusRem
from tavelo_client.remote.errors import PlatformUnreachable, RecordAlreadyExists
from tavelo_client.platform_store.database import platform_reading, platform_writing
from tavelo_client.platform_store.transfer import PlatformDatasets, PlatformFiles
from tavelo_client.platform_store import upload_server as server
from tavelo_client.platform_store.upload_links import signed_path

FILES = PlatformFiles.__table__
DATASETS = PlatformDatasets.__table__
SELECT_VERSION = select(FILES).where(FILES.c.uuid == bindparam("uuid"), FILES.c.version_id == bindparam("version_id"))
SELECT_BY_NAME = (
    select(FILES).where(FILES.c.ds_uuid == bindparam("ds_uuid"), FILES.c.name == bindparam("name")).order_by(FILES.c.id)
)

def _insert_file_if_dataset_exists():
    """Inserts the version's record only while its dataset exists: one statement, answering no
    row when the dataset is missing."""
    values = {name: bindparam(name, type_=FILES.c[name].type) for name in FileCreate.model_fields}
    dataset_exists = exists().where(DATASETS.c.uuid == values["ds_uuid"])
    return insert(FILES).from_select(list(values), select(*values.values()).where(dataset_exists))


INSERT_FILE_IF_DATASET_EXISTS = _insert_file_if_dataset_exists()


class FileSelect(BaseModel):
    """Selects one version of one file."""

    uuid: UUID
    version_id: int


class UploadInformation(BaseModel):
    """Where one single-part upload goes."""

    url: str


def file_create(record: FileCreate) -> FileRead:
    """Creates the version's record; refused when that version exists already."""
    ensure_reachable()
    values = record.model_dump()
    try:
        with platform_writing() as connection:
            if connection.execute(INSERT_FILE_IF_DATASET_EXISTS, values).rowcount != 1:
                raise DatasetNotFoundException(str(record.ds_uuid))
    except IntegrityError:
        raise RecordAlreadyExists(f"File {record.uuid} version {record.version_id} already exists") from None
    return FileRead(**values, status=FileStatusRem.pending)


def file_read(selection: FileSelect) -> List[FileRead]:
    ensure_reachable()
    with platform_reading() as connection:
        rows = connection.execute(SELECT_VERSION, {"uuid": selection.uuid, "version_id": selection.version_id})
        return [FileRead.model_validate(row) for row in rows.mappings()]


def file_read_by_name(dataset_uuid, file_name: str) -> List[FileRead]:
    """Every version of the dataset's file of that name, in the order they were created."""
    ensure_reachable()
    with platform_reading() as connection:
        rows = connection.execute(SELECT_BY_NAME, {"ds_uuid": UUID(str(dataset_uuid)), "name": file_name})
        return [FileRead.model_validate(row) for row in rows.mappings()]


def file_generate_presigned_upload_link_single(file_uuid, version_id: int) -> UploadInformation:
    """A link that lets its holder upload that version's content, signed and valid for an hour."""
    ensure_reachable()
    base = server.running_url()
    if base is None:
        raise PlatformUnreachable("The platform's upload server is not running")
    return UploadInformation(url=base + signed_path(file_uuid, version_id))
