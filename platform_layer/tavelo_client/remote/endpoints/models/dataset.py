"""Records of the platform's dataset endpoints."""

from datetime import datetime
from typing import Dict, List, Optional
from uuid import UUID

from pydantic import BaseModel, ConfigDict


class DatasetCreate(BaseModel):
    uuid: UUID
    alt_uid: Optional[str] = None
    collected: datetime
    name: str
    creator: str = ""
    description: Optional[str] = None
    keywords: List[str] = []
    ranking: int = 0
    scope_uuid: UUID
    attributes: Dict[str, str] = {}


class DatasetUpdate(BaseModel):
    """Only the fields given are written (``model_fields_set``)."""

    alt_uid: Optional[str] = None
    name: Optional[str] = None
    description: Optional[str] = None
    keywords: Optional[List[str]] = None
    ranking: Optional[int] = None
    attributes: Optional[Dict[str, str]] = None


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
