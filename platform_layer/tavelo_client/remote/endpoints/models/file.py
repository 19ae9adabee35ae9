"""Records of the platform's file endpoints: one record per file version."""

from datetime import datetime
from typing import Optional
from uuid import UUID

from pydantic import BaseModel, ConfigDict

from tavelo_client.remote.endpoints.models.types import FileStatusRem, FileType


class FileCreate(BaseModel):
    name: str
    filename: str
    creator: str = ""
    uuid: UUID
    collected: datetime
    size: int
    type: FileType = FileType.UNKNOWN
    file_generator: Optional[str] = None
    version_id: int = 0
    ds_uuid: UUID
    immutable: bool = True


class FileRead(FileCreate):
    model_config = ConfigDict(from_attributes=True)

    status: FileStatusRem = FileStatusRem.pending
    # Hex digests of the secured content; none until the content is secured.
    md5_checksum: Optional[str] = None
    content_aware_checksum: Optional[str] = None
