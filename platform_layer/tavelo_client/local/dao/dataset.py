"""Reads of local datasets."""

import uuid

from sqlalchemy import select
from sqlalchemy.orm import Session

from tavelo_client.local.exceptions import DatasetNotFoundException
from tavelo_client.local.model import Datasets
from tavelo_client.local.models.dataset import DatasetRead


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


class DaoDataset:
    @staticmethod
    def read(dataset_uuid, session: Session) -> DatasetRead:
        """The dataset with its file versions, in the order they were added."""
        return DatasetRead.from_row(dataset_row(dataset_uuid, session))


dao_dataset = DaoDataset()
