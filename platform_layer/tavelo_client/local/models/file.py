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


class FileRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    uuid: UUID
    version_id: int
    dataset_uuid: UUID
    filename: str
    type: FileType
    status: FileStatusLocal
    local_path: Optional[str] = None
    synchronized: bool = False
    immutable: bool = False
