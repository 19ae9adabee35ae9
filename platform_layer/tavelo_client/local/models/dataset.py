"""Records of local datasets."""

from uuid import UUID
from typing import List, Optional

from pydantic import BaseModel, ConfigDict

from tavelo_client.local.models.file import FileRead


class ScopeRef(BaseModel):
    uuid: UUID


class DatasetRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    uuid: UUID
    name: str
    scope: Optional[ScopeRef] = None
    # In the order the versions were added.
    files: List[FileRead] = []

    @classmethod
    def from_row(cls, row) -> "DatasetRead":
        scope = None if row.scope_uuid is None else ScopeRef(uuid=row.scope_uuid)
        return cls(uuid=row.uuid, name=row.name, scope=scope, files=[FileRead.model_validate(f) for f in row.files])
