"""Dataset endpoints of the platform, served from the stand-in's store. Plain blocking calls."""

from uuid import UUID

from sqlalchemy import bindparam, select

from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.remote.connection import ensure_reachable
from tavelo_client.remote.endpoints.models.dataset import DatasetCreate, DatasetRead, DatasetUpdate
from tavelo_client.remote.errors import RecordAlreadyExists
from tavelo_client.platform_store.database import platform_reading, platform_session
from tavelo_client.platform_store.transfer import PlatformDatasets, dataset_row


DATASETS = PlatformDatasets.__table__
SELECT_DATASET = select(DATASETS).where(DATASETS.c.uuid == bindparam("uuid"))
SELECT_BY_ALT_UID = (
    select(DATASETS)
    .where(DATASETS.c.alt_uid == bindparam("alt_uid"), DATASETS.c.scope_uuid == bindparam("scope_uuid"))
    .limit(1)
)


def dataset_read(dataset_uuid) -> DatasetRead:
    ensure_reachable()
    try:
        key = UUID(str(dataset_uuid))
    except ValueError:
        raise DatasetNotFoundException(str(dataset_uuid)) from None
    with platform_reading() as connection:
        row = connection.execute(SELECT_DATASET, {"uuid": key}).mappings().first()
    if row is None:
        raise DatasetNotFoundException(str(dataset_uuid))
    return DatasetRead.model_validate(row)


def dataset_read_by_alt_uid(alt_uid: str, scope_uuid) -> DatasetRead:
    """The dataset with that alternative identifier in that scope."""
    ensure_reachable()
    with platform_reading() as connection:
        parameters = {"alt_uid": alt_uid, "scope_uuid": UUID(str(scope_uuid))}
        row = connection.execute(SELECT_BY_ALT_UID, parameters).mappings().first()
    if row is None:
        raise DatasetNotFoundException(f"alt_uid {alt_uid} in scope {scope_uuid}")
    return DatasetRead.model_validate(row)


def dataset_create(record: DatasetCreate) -> DatasetRead:
    ensure_reachable()
    with platform_session() as session:
        if session.get(PlatformDatasets, record.uuid) is not None:
            raise RecordAlreadyExists(f"Dataset {record.uuid} already exists")
        row = PlatformDatasets(**record.model_dump())
        session.add(row)
        session.flush()
        return DatasetRead.model_validate(row)


def dataset_update(dataset_uuid, update: DatasetUpdate) -> DatasetRead:
    ensure_reachable()
    with platform_session() as session:
        row = dataset_row(session, dataset_uuid)
        for field, value in update.model_dump(exclude_unset=True).items():
            setattr(row, field, value)
        session.flush()
        return DatasetRead.model_validate(row)
