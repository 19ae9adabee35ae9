"""File endpoints of the platform, served from the stand-in's store. Plain blocking calls.

A version's record is created first (status ``pending``); its content arrives through a
presigned single-part upload to the platform's upload server, which marks it ``secured``.
"""

from typing import List
from uuid import UUID

from pydantic import BaseModel

from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.endpoints.models.file import FileCreate, FileRead, FileUpdate
from tavelo_client.remote.endpoints.models.types import FileStatusRem
from tavelo_client.remote.errors import PlatformUnreachable, RecordAlreadyExists
from tavelo_client.platform_store.database import platform_session
from tavelo_client.platform_store.transfer import PlatformFiles, dataset_row, file_rows
from tavelo_client.platform_store import upload_server as server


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
    with platform_session() as session:
        dataset_row(session, record.ds_uuid)
        if file_rows(session, PlatformFiles.uuid == record.uuid, PlatformFiles.version_id == record.version_id):
            raise RecordAlreadyExists(f"File {record.uuid} version {record.version_id} already exists")
        row = PlatformFiles(**record.model_dump())
        session.add(row)
        session.flush()
        return FileRead.model_validate(row)


def file_read(selection: FileSelect) -> List[FileRead]:
    ensure_reachable()
    with platform_session() as session:
        rows = file_rows(session, PlatformFiles.uuid == selection.uuid, PlatformFiles.version_id == selection.version_id)
        return [FileRead.model_validate(row) for row in rows]


def file_update(selection: FileSelect, update: FileUpdate) -> List[FileRead]:
    """Writes the fields given into the selected version's record; answers the records changed
    (none when the version does not exist). A secured version whose size or md5 changes no longer
    describes the bytes it holds: it is pending again until new content is secured."""
    ensure_reachable()
    changes = update.model_dump(exclude_unset=True)
    with platform_session() as session:
        rows = file_rows(session, PlatformFiles.uuid == selection.uuid, PlatformFiles.version_id == selection.version_id)
        for row in rows:
            if any(changes.get(field, getattr(row, field)) != getattr(row, field) for field in ("size", "md5_checksum")):
                row.status = FileStatusRem.pending
            for field, value in changes.items():
                setattr(row, field, value)
        session.flush()
        return [FileRead.model_validate(row) for row in rows]


def file_read_by_name(dataset_uuid, file_name: str) -> List[FileRead]:
    """Every version of the dataset's file of that name, in the order they were created."""
    ensure_reachable()
    with platform_session() as session:
        rows = file_rows(session, PlatformFiles.ds_uuid == UUID(str(dataset_uuid)), PlatformFiles.name == file_name)
        return [FileRead.model_validate(row) for row in rows]


def file_generate_presigned_upload_link_single(file_uuid, version_id: int) -> UploadInformation:
    ensure_reachable()
    base = server.running_url()
    if base is None:
        raise PlatformUnreachable("The platform's upload server is not running")
    return UploadInformation(url=f"{base}/upload/{UUID(str(file_uuid))}/{int(version_id)}")
