"""The fields of a dataset record that the local store and the platform share.

Each side declares its own classes on these bases, so that a record of one
side is never taken for a record of the other.
"""

from datetime import datetime
from typing import Dict, List, Optional
from uuid import UUID

from pydantic import BaseModel


class DatasetCreateFields(BaseModel):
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


class DatasetUpdateFields(BaseModel):
    """Only the fields given are written (``model_fields_set``)."""

    alt_uid: Optional[str] = None
    name: Optional[str] = None
    description: Optional[str] = None
    keywords: Optional[List[str]] = None
    ranking: Optional[int] = None
    attributes: Optional[Dict[str, str]] = None
