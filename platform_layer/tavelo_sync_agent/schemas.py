"""Validated records that the stores hand out instead of ORM rows."""

import uuid
from datetime import datetime
from typing import Any, Optional

from pydantic import BaseModel, ConfigDict, model_validator

from tavelo_sync_agent.models.enums import SyncLoopStatus, SyncSourceStatus


class SyncSourceSchema(BaseModel):
    """A sync source as read from its ``Feedsets`` row."""

    model_config = ConfigDict(from_attributes=True)

    id: int
    name: str
    backend: str
    config_data: Optional[dict[str, Any]] = None
    default_scope: Optional[uuid.UUID] = None
    status: SyncSourceStatus
    owner: Optional[str] = None
    autoassign_scope_mapping: bool
    items_total: int
    items_synchronized: int
    items_failed: int
    items_unmapped_scope_count: int


class SyncItemSchema(BaseModel):
    """A sync item: one field per ``Parcelings`` column, plus its source.

    ``sync_source`` accepts the source's ``Feedsets`` row and validates it into a
    ``SyncSourceSchema``; ``sync_record`` is none when the row was read without it.
    ``scopeUUID`` is derived from that source row unless given: the platform scope the
    source maps the item's ``scopeIdentifier`` to, else the source's default scope, else
    none (the rule by which the next-item choice admits items).
    """

    model_config = ConfigDict(from_attributes=True)

    id: int
    sync_source_id: int
    dataIdentifier: str
    datasetUUID: uuid.UUID
    syncPriority: float
    hasPriority: bool
    scopeIdentifier: Optional[str] = None
    owner: Optional[str] = None
    synchronized: bool
    attempts: int
    last_update: datetime
    sync_record: Optional[dict[str, Any]] = None
    sync_source: SyncSourceSchema
    scopeUUID: Optional[uuid.UUID] = None

    @model_validator(mode="before")
    @classmethod
    def _derive_scope_uuid(cls, data: Any) -> Any:
        if not isinstance(data, dict) or data.get("scopeUUID") is not None:
            return data
        source = data.get("sync_source")
        if source is None:
            return data
        return {**data, "scopeUUID": _scope_uuid(source, data.get("scopeIdentifier"))}


def _field(source: Any, name: str) -> Any:
    return source.get(name) if isinstance(source, dict) else getattr(source, name, None)


def _scope_uuid(source: Any, scope_identifier: Optional[str]) -> Optional[uuid.UUID]:
    if scope_identifier is not None:
        for mapping in _field(source, "scope_mappings") or ():
            if _field(mapping, "scope_identifier") == scope_identifier:
                return _field(mapping, "scope_uuid")
    return _field(source, "default_scope")


class SyncItemCreate(BaseModel):
    """A discovered dataset to queue for a source."""

    dataIdentifier: str
    datasetUUID: Optional[uuid.UUID] = None
    scopeIdentifier: Optional[str] = None
    owner: Optional[str] = None
    syncPriority: float


class SyncStatusSchema(BaseModel):
    """The status of the sync loop and its latest iteration number."""

    model_config = ConfigDict(from_attributes=True)

    status: SyncLoopStatus
    sync_iteration: int


class SyncStatusErrorSchema(BaseModel):
    """One stored failure of the sync loop."""

    model_config = ConfigDict(from_attributes=True)

    id: int
    sync_iteration: Optional[int] = None
    log_exception: str
    log_context: Optional[str] = None
    log_traceback: Optional[str] = None
    viewed: bool
