import uuid
from typing import Any, List, Optional

from sqlalchemy import Enum, ForeignKey, Index, String, Text, UniqueConstraint, Uuid, false
from sqlalchemy.orm import Mapped, mapped_column, relationship

from tavelo_sync_agent.models.base import Base, PathJSON
from tavelo_sync_agent.models.enums import SyncSourceStatus


class Feedsets(Base):
    """One sync source: a backend plug-in paired with its configuration."""

    __tablename__ = "feedsets"
    # Unique so that two creations racing past the store's name check cannot both commit.
    __table_args__ = (Index("ix_feedsets_name", "name", unique=True),)

    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String)
    backend: Mapped[str] = mapped_column(String)
    config_data: Mapped[Optional[dict[str, Any]]] = mapped_column(PathJSON(none_as_null=True))
    default_scope: Mapped[Optional[uuid.UUID]] = mapped_column(Uuid)
    status: Mapped[SyncSourceStatus] = mapped_column(
        Enum(SyncSourceStatus, name="syncsourcestatus", native_enum=False),
        default=SyncSourceStatus.SYNCING,
    )
    owner: Mapped[Optional[str]] = mapped_column(String)
    autoassign_scope_mapping: Mapped[bool] = mapped_column(default=False)
    items_total: Mapped[int] = mapped_column(default=0)
    items_synchronized: Mapped[int] = mapped_column(default=0)
    items_failed: Mapped[int] = mapped_column(default=0)
    items_unmapped_scope_count: Mapped[int] = mapped_column(default=0)

    # Loaded with the source: the next-item choice reads the mapped identifiers from C++,
    # where a lazy load (an implicit await) is impossible.
    scope_mappings: Mapped[List["SyncSourceScopeMapping"]] = relationship(
        lazy="selectin", back_populates="sync_source"
    )


class SyncSourceErrors(Base):
    """One failure recorded for a sync source."""

    __tablename__ = "sync_source_errors"
    # AUTOINCREMENT: ids are never reused, so a higher id is always a newer record.
    __table_args__ = (
        Index("ix_sync_source_errors_sync_source_id", "sync_source_id"),
        {"sqlite_autoincrement": True},
    )

    id: Mapped[int] = mapped_column(primary_key=True)
    sync_source_id: Mapped[int] = mapped_column(ForeignKey("feedsets.id"))
    sync_iteration: Mapped[int]
    log_exception: Mapped[str] = mapped_column(Text)
    log_context: Mapped[Optional[str]] = mapped_column(Text)
    log_traceback: Mapped[Optional[str]] = mapped_column(Text)
    viewed: Mapped[bool] = mapped_column(default=False, server_default=false())


class SyncSourceScopeMapping(Base):
    """Maps a scope identifier of a source's items to a platform scope."""

    __tablename__ = "sync_source_scope_mapping"
    __table_args__ = (
        UniqueConstraint(
            "sync_source_id", "scope_identifier", name="uq_sync_source_scope_mapping_source_identifier"
        ),
    )

    id: Mapped[int] = mapped_column(primary_key=True)
    sync_source_id: Mapped[int] = mapped_column(ForeignKey("feedsets.id"))
    scope_identifier: Mapped[str] = mapped_column(String)
    scope_uuid: Mapped[uuid.UUID] = mapped_column(Uuid)

    # Loaded with the mapping and on refresh: the store hands mappings out as rows, and a
    # lazy load of their source would need an await that nobody gives it.
    sync_source: Mapped[Feedsets] = relationship(lazy="selectin", back_populates="scope_mappings")
