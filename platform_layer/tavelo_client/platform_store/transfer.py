"""The platform's dataset and file records (tables ``datasets`` and ``files`` of ``platform.db``,
one row per dataset record and per file version, columns named as the records' fields) and each
secured version's bytes beside the database, in ``files/<file uuid>/<version id>``.
"""

from datetime import datetime
from typing import List, Optional
from uuid import UUID

from sqlalchemy import JSON, BigInteger, Boolean, DateTime, Index, Integer, String, UniqueConstraint, select
from sqlalchemy.orm import Mapped, Session, mapped_column

from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.local.model import stored_as_values
from tavelo_client.platform_store.blobs import version_blob_path  # noqa: F401  (its earlier home)
from tavelo_client.platform_store.database import PlatformBase, platform_session
from tavelo_client.remote.endpoints.models.file import FileRead
from tavelo_client.remote.endpoints.models.types import FileStatusRem, FileType
from tavelo_client.sql_types import UUIDText


class PlatformDatasets(PlatformBase):
    __tablename__ = "datasets"

    uuid: Mapped[UUID] = mapped_column(UUIDText, primary_key=True)
    alt_uid: Mapped[Optional[str]] = mapped_column(String, nullable=True, index=True)
    collected: Mapped[Optional[datetime]] = mapped_column(DateTime, nullable=True)
    name: Mapped[str] = mapped_column(String)
    creator: Mapped[str] = mapped_column(String, default="")
    description: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    keywords: Mapped[list] = mapped_column(JSON, default=list)
    ranking: Mapped[int] = mapped_column(Integer, default=0)
    scope_uuid: Mapped[Optional[UUID]] = mapped_column(UUIDText, nullable=True)
    attributes: Mapped[Optional[dict]] = mapped_column(JSON, nullable=True)


class PlatformFiles(PlatformBase):
    __tablename__ = "files"
    __table_args__ = (
        UniqueConstraint("uuid", "version_id"),
        # The agent looks a file up by its name in its dataset once per file it syncs. (This
        # index and the unique one serve every lookup by dataset or by file: an index more
        # would only cost every insert a page more to write.)
        Index("ix_files_ds_uuid_name", "ds_uuid", "name"),
    )

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    uuid: Mapped[UUID] = mapped_column(UUIDText)
    version_id: Mapped[int] = mapped_column(BigInteger)
    ds_uuid: Mapped[UUID] = mapped_column(UUIDText)
    name: Mapped[str] = mapped_column(String)
    filename: Mapped[str] = mapped_column(String)
    creator: Mapped[str] = mapped_column(String, default="")
    collected: Mapped[datetime] = mapped_column(DateTime)
    size: Mapped[int] = mapped_column(BigInteger)
    type: Mapped[FileType] = mapped_column(stored_as_values(FileType))
    file_generator: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    immutable: Mapped[bool] = mapped_column(Boolean)
    status: Mapped[FileStatusRem] = mapped_column(stored_as_values(FileStatusRem), default=FileStatusRem.pending)
    md5_checksum: Mapped[Optional[str]] = mapped_column(String, nullable=True)
    content_aware_checksum: Mapped[Optional[str]] = mapped_column(String, nullable=True)


def dataset_row(session: Session, dataset_uuid) -> PlatformDatasets:
    try:
        key = UUID(str(dataset_uuid))
    except ValueError:
        raise DatasetNotFoundException(str(dataset_uuid)) from None
    row = session.get(PlatformDatasets, key)
    if row is None:
        raise DatasetNotFoundException(str(dataset_uuid))
    return row


def file_rows(session: Session, *conditions) -> List[PlatformFiles]:
    return list(session.scalars(select(PlatformFiles).where(*conditions).order_by(PlatformFiles.id)))


# Controls for tests and users: what the platform holds, read back; a dataset dropped.


def drop_dataset(dataset_uuid) -> None:
    """Remove a dataset record (its file versions stay, as orphans would on a real platform)."""
    with platform_session() as session:
        session.delete(dataset_row(session, dataset_uuid))


def read_version(file_uuid, version_id: int) -> Optional[FileRead]:
    """The version's record, or none."""
    with platform_session() as session:
        rows = file_rows(session, PlatformFiles.uuid == UUID(str(file_uuid)), PlatformFiles.version_id == version_id)
        return FileRead.model_validate(rows[0]) if rows else None


def read_version_bytes(file_uuid, version_id: int) -> bytes:
    return version_blob_path(file_uuid, version_id).read_bytes()
