"""Reads and writes of local datasets."""

import uuid

from sqlalchemy import bindparam, exists, select
from sqlalchemy.orm import Session

from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.local.model import Datasets
from tavelo_client.local.models.dataset import DatasetCreate, DatasetRead, DatasetUpdate


def dataset_row(dataset_uuid, session: Session) -> Datasets:
    """The dataset's row; ``DatasetNotFoundException`` when there is none (none and malformed identifiers included)."""
    try:
        key = uuid.UUID(str(dataset_uuid))
    except ValueError:
        raise DatasetNotFoundException(str(dataset_uuid)) from None
    # Refreshes a row (and its versions) the session already holds, after deletes in the same session.
    statement = select(Datasets).where(Datasets.uuid == key).execution_options(populate_existing=True)
    row = session.scalars(statement).one_or_none()
    if row is None:
        raise DatasetNotFoundException(str(dataset_uuid))
    return row


DATASETS = Datasets.__table__
DATASET_EXISTS = select(exists().where(DATASETS.c.uuid == bindparam("uuid")))


def require_dataset(dataset_uuid, session: Session) -> None:
    """``DatasetNotFoundException`` unless the dataset is in the local database; loads nothing
    (a dataset's row brings all its file versions with it)."""
    try:
        key = uuid.UUID(str(dataset_uuid))
    except ValueError:
        raise DatasetNotFoundException(str(dataset_uuid)) from None
    if session.connection().scalar(DATASET_EXISTS, {"uuid": key}) is not True:
        raise DatasetNotFoundException(str(dataset_uuid))


class DaoDataset:
    @staticmethod
    def read(dataset_uuid, session: Session) -> DatasetRead:
        """The dataset with its file versions, in the order they were added."""
        return DatasetRead.from_row(dataset_row(dataset_uuid, session))

    @staticmethod
    def read_by_uuid_and_alt_uid(alt_uid: str, scope_uuid, session: Session) -> DatasetRead:
        """The dataset with that alternative identifier in that scope."""
        statement = select(Datasets).where(Datasets.alt_uid == alt_uid, Datasets.scope_uuid == uuid.UUID(str(scope_uuid)))
        row = session.scalars(statement).first()
        if row is None:
            raise DatasetNotFoundException(f"alt_uid {alt_uid} in scope {scope_uuid}")
        return DatasetRead.from_row(row)

    @staticmethod
    def create(record: DatasetCreate, session: Session) -> DatasetRead:
        row = Datasets(**record.model_dump())
        session.add(row)
        session.flush()
        return DatasetRead.from_row(row)

    @staticmethod
    def update(dataset_uuid, update: DatasetUpdate, session: Session) -> DatasetRead:
        row = dataset_row(dataset_uuid, session)
        for field, value in update.model_dump(exclude_unset=True).items():
            setattr(row, field, value)
        session.flush()
        return DatasetRead.from_row(row)

    @staticmethod
    def delete(dataset_uuid, session: Session) -> None:
        """Remove the dataset and its file versions' records."""
        session.delete(dataset_row(dataset_uuid, session))
        session.flush()


dao_dataset = DaoDataset()
