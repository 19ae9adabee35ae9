"""Records of local file versions."""

from uuid import UUID
from enum import Enum
from typing import Optional

from pydantic import BaseModel, ConfigDict

from tavelo_client.remote.endpoints.models.types import FileType


class FileStatusLocal(str, Enum):
    pending = "pending"
    # The local copy holds the version's whole content.
    complete = "complete"


class FileSelect(BaseModel):
    """Selects one file version."""

    uuid: UUID
    version_id: int


class FileCreate(BaseModel):
    """A local file version, as the platform's local tools record one."""

    uuid: UUID
    version_id: int
    dataset_uuid: UUID
    name: str
    filename: str
    type: FileType = FileType.UNKNOWN
    status: FileStatusLocal = FileStatusLocal.pending
    local_path: Optional[str] = None
    synchronized: bool = False
    immutable: bool = False


class FileUpdate(BaseModel):
    """Only the fields given are written (``model_fields_set``)."""

    status: Optional[FileStatusLocal] = None
    local_path: Optional[str] = None
    synchronized: Optional[bool] = None


class FileRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    uuid: UUID
    version_id: int
    dataset_uuid: UUID
    name: str = ""
    filename: str
    type: FileType
    status: FileStatusLocal
    local_path: Optional[str] = None
    synchronized: bool = False
    immutable: bool = False
