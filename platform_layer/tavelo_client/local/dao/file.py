"""Writes of local file versions, and the queue of local copies to remove."""

from pathlib import Path

from sqlalchemy import delete, select
from sqlalchemy.orm import Session

from tavelo_client.local.model import FileDeleteQueue, Files
from tavelo_client.local.models.file import FileSelect


class DaoFile:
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
