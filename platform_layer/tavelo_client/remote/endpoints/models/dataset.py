"""Records of the platform's dataset endpoints."""

from datetime import datetime
from typing import Dict, List, Optional
from uuid import UUID

from pydantic import BaseModel, ConfigDict

from tavelo_client.dataset_fields import DatasetCreateFields, DatasetUpdateFields


class DatasetCreate(DatasetCreateFields):
    pass


class DatasetUpdate(DatasetUpdateFields):
    """Only the fields given are written (``model_fields_set``)."""


class DatasetRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    uuid: UUID
    alt_uid: Optional[str] = None
    collected: Optional[datetime] = None
    name: str
    creator: str = ""
    description: Optional[str] = None
    keywords: List[str] = []
    ranking: int = 0
    scope_uuid: Optional[UUID] = None
    attributes: Optional[Dict[str, str]] = None
