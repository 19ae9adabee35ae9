from typing import Optional

from sqlalchemy import CheckConstraint, Enum, Text, false
from sqlalchemy.orm import Mapped, mapped_column

from tavelo_sync_agent.models.base import Base
from tavelo_sync_agent.models.enums import SyncLoopStatus

# The one row of the loop status.
SYNC_STATUS_ID = 1


class SyncStatus(Base):
    """Status of the sync loop and its iteration counter, kept across runs."""

    __tablename__ = "sync_status"
    __table_args__ = (CheckConstraint(f"id = {SYNC_STATUS_ID}", name="ck_sync_status_single_row"),)

    id: Mapped[int] = mapped_column(primary_key=True)
    status: Mapped[SyncLoopStatus] = mapped_column(
        Enum(SyncLoopStatus, name="syncloopstatus", native_enum=False),
        default=SyncLoopStatus.RUNNING,
    )
    sync_iteration: Mapped[int] = mapped_column(default=0)


class SyncStatusErrors(Base):
    """One failure of the sync loop as a whole."""

    __tablename__ = "sync_status_errors"
    # AUTOINCREMENT: ids are never reused, so a higher id is always a newer record.
    __table_args__ = ({"sqlite_autoincrement": True},)

    id: Mapped[int] = mapped_column(primary_key=True)
    # None when the loop failed before it took its first iteration number.
    sync_iteration: Mapped[Optional[int]]
    log_exception: Mapped[str] = mapped_column(Text)
    log_context: Mapped[Optional[str]] = mapped_column(Text)
    log_traceback: Mapped[Optional[str]] = mapped_column(Text)
    viewed: Mapped[bool] = mapped_column(default=False, server_default=false())
