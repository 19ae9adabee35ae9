"""The structured record of one item's sync in one sync iteration."""

import enum
import uuid
from contextlib import contextmanager
from dataclasses import fields
from datetime import date, datetime
from pathlib import PurePath
from typing import Any, Dict, Iterator, List, Optional

from tavelo_sync_agent.sync.sync_records.models import (
    ContentAwareChecksum,
    Entry,
    ErrorEntry,
    LogEntry,
    TaskSection,
    UploadTask,
)


def _plain(value: Any) -> Any:
    """A JSON-ready form of an entry's field."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, enum.Enum):
        return _plain(value.value)
    if isinstance(value, (uuid.UUID, PurePath)):
        return str(value)
    if isinstance(value, (datetime, date)):
        return value.isoformat()
    if isinstance(value, ContentAwareChecksum):
        return value.model_dump()
    if isinstance(value, dict):
        return {str(key): _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    return str(value)


def _entry_to_dict(entry: Entry) -> Dict[str, Any]:
    if isinstance(entry, TaskSection):
        return {"type": "task", "title": entry.title, "entries": [_entry_to_dict(e) for e in entry.entries]}
    kind = {LogEntry: "log", ErrorEntry: "error", UploadTask: "upload"}[type(entry)]
    return {"type": kind, **{f.name: _plain(getattr(entry, f.name)) for f in fields(entry)}}


class SyncRecordManager:
    """Task sections, log lines, errors and uploads of one item's sync, in the order they happen.

    Lines and entries go into the innermost open section (or the record itself when
    none is open).
    """

    def __init__(self, sync_item: Any, sync_iteration: int, path: Any = None) -> None:
        self.sync_item_id = sync_item.id
        self.data_identifier = sync_item.dataIdentifier
        self.sync_iteration = sync_iteration
        self.path = path
        self.entries: List[Entry] = []
        self._open: List[TaskSection] = []
        self._has_errors = False

    def _add(self, entry: Entry) -> None:
        (self._open[-1].entries if self._open else self.entries).append(entry)

    @contextmanager
    def task(self, title: str) -> Iterator[TaskSection]:
        """A titled section around a block; errors of the block pass on once it is closed."""
        section = TaskSection(title=str(title))
        self._add(section)
        self._open.append(section)
        try:
            yield section
        finally:
            self._open.remove(section)

    def add_log(self, message: str) -> None:
        self._add(LogEntry(message=str(message)))

    def add_error(self, message: str, exception: Optional[BaseException] = None, traceback: Optional[str] = None) -> None:
        self._add(ErrorEntry(message=str(message), exception=repr(exception), traceback=traceback))
        self._has_errors = True

    @contextmanager
    def add_upload_task(self, name: str) -> Iterator[UploadTask]:
        """An upload entry for the caller to fill; errors of the block pass on."""
        upload = UploadTask(name=str(name))
        self._add(upload)
        yield upload

    def has_errors(self) -> bool:
        return self._has_errors

    def to_dict(self) -> Dict[str, Any]:
        """The whole record as plain JSON values, entries in the order they were added."""
        return {
            "sync_item_id": self.sync_item_id,
            "dataIdentifier": self.data_identifier,
            "sync_iteration": self.sync_iteration,
            "path": _plain(self.path),
            "has_errors": self._has_errors,
            "entries": [_entry_to_dict(entry) for entry in self.entries],
        }
