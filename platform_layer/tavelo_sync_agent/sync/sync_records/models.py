"""Entries of a sync record."""

from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Union

from pydantic import BaseModel, ConfigDict


class ContentAwareChecksum(BaseModel):
    """A checksum of a file's content rather than its bytes, named after the function that made it."""

    model_config = ConfigDict(frozen=True)

    method: str
    checksum: str

    @classmethod
    def from_callable(cls, function: Callable[..., Any], checksum: str) -> "ContentAwareChecksum":
        return cls(method=getattr(function, "__name__", type(function).__name__), checksum=checksum)


@dataclass
class LogEntry:
    message: str


@dataclass
class ErrorEntry:
    message: str
    exception: str  # the exception's representation
    traceback: Optional[str] = None


@dataclass
class UploadTask:
    """One file version's upload; the uploader fills the fields as it learns them."""

    name: str
    filename: Optional[str] = None
    file_uuid: Any = None
    version_id: Optional[int] = None
    file_path: Optional[str] = None
    file_m_time: Any = None
    size: Optional[int] = None
    fileType: Any = None
    md5: Optional[str] = None
    content_aware_checksum: Optional[ContentAwareChecksum] = None


@dataclass
class TaskSection:
    """A titled section; entries and nested sections in the order they were added."""

    title: str
    entries: List["Entry"] = field(default_factory=list)


Entry = Union[LogEntry, ErrorEntry, UploadTask, TaskSection]
