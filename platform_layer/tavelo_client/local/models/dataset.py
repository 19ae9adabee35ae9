"""Records of local datasets."""

from datetime import datetime
from uuid import UUID
from typing import Dict, List, Optional

from pydantic import BaseModel, ConfigDict

from tavelo_client.dataset_fields import DatasetCreateFields, DatasetUpdateFields
from tavelo_client.local.models.file import FileRead


class ScopeRef(BaseModel):
    uuid: UUID


class DatasetCreate(DatasetCreateFields):
    pass


class DatasetUpdate(DatasetUpdateFields):
    """Only the fields given are written (``model_fields_set``)."""


class DatasetRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    uuid: UUID
    name: str
    scope: Optional[ScopeRef] = None
    alt_uid: Optional[str] = None
    collected: Optional[datetime] = None
    creator: str = ""
    description: Optional[str] = None
    keywords: List[str] = []
    ranking: int = 0
    attributes: Optional[Dict[str, str]] = None
    # In the order the versions were added.
    files: List[FileRead] = []

    @classmethod
    def from_row(cls, row) -> "DatasetRead":
        scope = None if row.scope_uuid is None else ScopeRef(uuid=row.scope_uuid)
        return cls(
            uuid=row.uuid,
            name=row.name,
            scope=scope,
            alt_uid=row.alt_uid,
            collected=row.collected,
            creator=row.creator or "",
            description=row.description,
            keywords=row.keywords or [],
            ranking=row.ranking or 0,
            attributes=row.attributes,
            files=[FileRead.model_validate(f) for f in row.files],
        )
