"""Writes of local file versions, and the queue of local copies to remove."""

from pathlib import Path

from sqlalchemy import bindparam, delete, select
from sqlalchemy.orm import Session

from typing import List

from tavelo_client.local.dao.dataset import require_dataset
from tavelo_client.local.model import FileDeleteQueue, Files
from tavelo_client.local.models.file import FileCreate, FileRead, FileSelect, FileUpdate


FILES = Files.__table__
VERSIONS_BY_NAME = (
    select(FILES)
    .where(FILES.c.dataset_uuid == bindparam("dataset_uuid"), FILES.c.name == bindparam("name"))
    .order_by(FILES.c.id)
)


def file_row(selection: FileSelect, session: Session) -> Files:
    row = session.scalars(
        select(Files).where(Files.uuid == selection.uuid, Files.version_id == selection.version_id)
    ).one_or_none()
    if row is None:
        raise LookupError(f"No local file {selection.uuid} version {selection.version_id}")
    return row


class DaoFile:
    @staticmethod
    def get_file_by_name(dataset_uuid, file_name: str, session: Session) -> List[FileRead]:
        """The dataset's versions of the file of that name, in the order they were added;
        ``DatasetNotFoundException`` when the dataset is not in the local database."""
        require_dataset(dataset_uuid, session)
        # Plain rows on the session's connection, not objects: nothing for the session to track.
        rows = session.connection().execute(VERSIONS_BY_NAME, {"dataset_uuid": dataset_uuid, "name": file_name})
        rows = rows.mappings()
        return [FileRead.model_validate(row) for row in rows]

    @staticmethod
    def create(record: FileCreate, session: Session) -> FileRead:
        row = Files(**record.model_dump())
        session.add(row)
        session.flush()
        return FileRead.model_validate(row)

    @staticmethod
    def update(selection: FileSelect, update: FileUpdate, session: Session, update_modified_by: bool = True) -> FileRead:
        """Writes the fields given. The stand-in keeps no modified-by information, so
        `update_modified_by` changes nothing here."""
        row = file_row(selection, session)
        for field, value in update.model_dump(exclude_unset=True).items():
            setattr(row, field, value)
        session.flush()
        return FileRead.model_validate(row)

    @staticmethod
    def delete(selection: FileSelect, session: Session) -> int:
        """Remove the selected version's record; its local copy goes to the delete queue.
        Answers the number of records removed (0 or 1)."""
        row = session.scalars(
            select(Files).where(Files.uuid == selection.uuid, Files.version_id == selection.version_id)
        ).one_or_none()
        if row is None:
            return 0
        if row.local_path:
            session.add(FileDeleteQueue(local_path=row.local_path))
        session.delete(row)
        session.flush()
        return 1


class DaoFileDeleteQueue:
    @staticmethod
    def clean_files(session: Session) -> int:
        """Remove the queued local copies from disk (a missing one counts as removed) and empty the queue.
        A copy that cannot be removed stays queued. Answers the number removed."""
        removed = []
        for entry in session.scalars(select(FileDeleteQueue)):
            try:
                Path(entry.local_path).unlink(missing_ok=True)
            except OSError:
                continue
            removed.append(entry.id)
        if removed:
            session.execute(delete(FileDeleteQueue).where(FileDeleteQueue.id.in_(removed)))
        return len(removed)


dao_file = DaoFile()
dao_file_delete_queue = DaoFileDeleteQueue()
