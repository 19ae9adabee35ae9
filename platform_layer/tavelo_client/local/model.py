"""Tables of the platform's local database.

Every local table is declared here on ``LocalBase`` (or in a module imported from here), so
that the first session creates it. The dataset and file tables hold what the agent reads;
their writers add the columns they need.
"""

from datetime import datetime
from uuid import UUID
from typing import List, Optional

from sqlalchemy import JSON, BigInteger, Boolean, DateTime, ForeignKey, Integer, String, UniqueConstraint
from sqlalchemy import Enum as SqlEnum
from sqlalchemy.orm import Mapped, mapped_column, relationship

from tavelo_client.local.database import LocalBase
from tavelo_client.local.models.file import FileStatusLocal
from tavelo_client.remote.endpoints.models.types import FileType
from tavelo_client.sql_types import UUIDText


def stored_as_values(enum_type):
    return SqlEnum(enum_type, native_enum=False, values_callable=lambda members: [m.value for m in members], length=32)


class Users(LocalBase):
    """API tokens kept for users other than (or besides) the logged-in one."""

    __tablename__ = "users"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    username: Mapped[str] = mapped_column(String, index=True)
    api_token: Mapped[Optional[str]] = mapped_column(String, nullable=True)


class Scopes(LocalBase):
    """The platform's scopes as last synchronised."""

    __tablename__ = "scopes"

    uuid: Mapped[UUID] = mapped_column(UUIDText, primary_key=True)
    name: Mapped[str] = mapped_column(String)


class Datasets(LocalBase):
    __tablename__ = "datasets"

    uuid: Mapped[UUID] = mapped_column(UUIDText, primary_key=True)
    name: Mapped[str] = mapped_column(String, default="")
    scope_uuid: Mapped[Optional[UUID]] = mapped_column(UUIDText, nullable=True)
    alt_uid: Mapped[Optional[str]] = mapped_column(String, nullable=True, index=True)
    # Indexed: the native backend asks for the datasets collected since its newest item.
    collected: Mapped[Optional[datetime]] = mapped_column(DateTime, nullable=True, index=True)
    creator: Mapped[str] = mapped_column(String, default="")
    description: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    keywords: Mapped[list] = mapped_column(JSON, default=list)
    ranking: Mapped[int] = mapped_column(Integer, default=0)
    attributes: Mapped[Optional[dict]] = mapped_column(JSON, nullable=True, default=dict)

    # In the order the versions were added.
    files: Mapped[List["Files"]] = relationship(
        back_populates="dataset", order_by="Files.id", cascade="all, delete-orphan", lazy="selectin"
    )


class Files(LocalBase):
    """One row per file version."""

    __tablename__ = "files"
    __table_args__ = (UniqueConstraint("uuid", "version_id"),)

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    uuid: Mapped[UUID] = mapped_column(UUIDText, index=True)
    version_id: Mapped[int] = mapped_column(BigInteger)
    dataset_uuid: Mapped[UUID] = mapped_column(UUIDText, ForeignKey("datasets.uuid", ondelete="CASCADE"), index=True)
    # The file's name within its dataset (its versions share it); `filename` names the copy.
    name: Mapped[str] = mapped_column(String, default="", index=True)
    filename: Mapped[str] = mapped_column(String, default="")
    type: Mapped[FileType] = mapped_column(stored_as_values(FileType), default=FileType.UNKNOWN)
    status: Mapped[FileStatusLocal] = mapped_column(stored_as_values(FileStatusLocal), default=FileStatusLocal.pending)
    local_path: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    synchronized: Mapped[bool] = mapped_column(Boolean, default=False)
    immutable: Mapped[bool] = mapped_column(Boolean, default=False)

    dataset: Mapped[Datasets] = relationship(back_populates="files")


class FileDeleteQueue(LocalBase):
    """Local copies left by deleted file versions, removed from disk by ``clean_files``."""

    __tablename__ = "file_delete_queue"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    local_path: Mapped[str] = mapped_column(String)
