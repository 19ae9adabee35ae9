import uuid
from datetime import datetime
from typing import Any, Optional

from sqlalchemy import JSON, DateTime, ForeignKey, Index, PrimaryKeyConstraint, String, Uuid, text
from sqlalchemy.orm import Mapped, mapped_column, relationship

from tavelo_sync_agent.models.base import UTC_NOW_SQL, Base
from tavelo_sync_agent.models.feedsets import Feedsets


class Parcelings(Base):
    """One dataset of a sync source in the sync queue.

    The full-text table ``parcelings_fts`` (rowid = ``id``) and the update stamp on
    ``last_update`` are kept by triggers of the migration, so bulk statements and raw SQL
    keep them right too.
    """

    __tablename__ = "parcelings"
    # The same indexes as the migration, which says what each one serves.
    __table_args__ = (
        Index("ix_parcelings_sync_source_id", "sync_source_id"),
        # One row per dataset of a source.
        Index("ix_parcelings_source_data_identifier", "sync_source_id", "dataIdentifier", unique=True),
        Index("ix_parcelings_source_scope_identifier", "sync_source_id", "scopeIdentifier"),
        Index("ix_parcelings_source_sync_priority", "sync_source_id", "syncPriority"),
        Index("ix_parcelings_source_last_update", "sync_source_id", "last_update"),
        Index("ix_parcelings_source_attempts", "sync_source_id", "attempts"),
    )

    id: Mapped[int] = mapped_column(primary_key=True)
    sync_source_id: Mapped[int] = mapped_column(ForeignKey("feedsets.id"))
    dataIdentifier: Mapped[str] = mapped_column(String)
    datasetUUID: Mapped[uuid.UUID] = mapped_column(Uuid, default=uuid.uuid4)
    syncPriority: Mapped[float] = mapped_column(default=0.0)
    hasPriority: Mapped[bool] = mapped_column(default=False)
    scopeIdentifier: Mapped[Optional[str]] = mapped_column(String)
    owner: Mapped[Optional[str]] = mapped_column(String)
    synchronized: Mapped[bool] = mapped_column(default=False)
    attempts: Mapped[int] = mapped_column(default=0)
    # The same expression as the table's default and its update trigger, so whichever
    # sets the stamp, the ORM or the table, stores the same text form; being SQL, the ORM
    # reads the stored value back instead of keeping a Python-side one.
    last_update: Mapped[datetime] = mapped_column(
        DateTime, server_default=text(f"({UTC_NOW_SQL})"), onupdate=text(UTC_NOW_SQL)
    )
    sync_record: Mapped[Optional[dict[str, Any]]] = mapped_column(JSON(none_as_null=True))

    # Loaded with every row and on refresh: records are built from rows in C++, which
    # cannot await a lazy load.
    sync_source: Mapped[Feedsets] = relationship(lazy="selectin")


# Declared after the class: the descending columns need the mapped column objects.
Index(
    "ix_parcelings_next_item",
    Parcelings.sync_source_id,
    Parcelings.synchronized,
    Parcelings.attempts,
    Parcelings.hasPriority.desc(),
    Parcelings.syncPriority.desc(),
    Parcelings.last_update,
)


class SyncItemCounts(Base):
    """How many items of a source carry one scope identifier (or none), and how many of
    them are synchronised or failed.

    Kept in step with ``parcelings`` by triggers of the migrations, so bulk statements and
    raw SQL keep the counts right too; the statistics recount reads these few rows
    instead of every item of the source.
    """

    __tablename__ = "sync_item_counts"
    __table_args__ = (
        PrimaryKeyConstraint("sync_source_id", "has_scope_identifier", "scope_identifier"),
        {"sqlite_with_rowid": False},
    )

    sync_source_id: Mapped[int]
    # An empty text is an identifier of its own: items without one have the flag false.
    has_scope_identifier: Mapped[bool]
    scope_identifier: Mapped[str] = mapped_column(String)
    total: Mapped[int]
    synchronized: Mapped[int]
    failed: Mapped[int]
