from pathlib import PurePath
from typing import Any

from sqlalchemy import JSON
from sqlalchemy.orm import DeclarativeBase
from sqlalchemy.types import TypeDecorator

# The current UTC time as text in exactly the form SQLAlchemy's SQLite DateTime binds a
# Python datetime ("YYYY-MM-DD HH:MM:SS.ffffff"), so stored times compare correctly with
# bound ones. SQLite's clock has millisecond resolution: '%f' gives "SS.sss" and the
# appended zeros fill the microseconds. The migrations use the same expression in the
# column default and the update trigger.
UTC_NOW_SQL = "strftime('%Y-%m-%d %H:%M:%f', 'now') || '000'"


class Base(DeclarativeBase):
    pass


def _paths_to_text(value: Any) -> Any:
    if isinstance(value, PurePath):
        return str(value)
    if isinstance(value, dict):
        return {key: _paths_to_text(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_paths_to_text(item) for item in value]
    return value


class PathJSON(TypeDecorator):
    """JSON document that stores path objects, at any depth, as their text.

    Configuration records of file-based backends carry paths, and the dictionary form of
    a record keeps nested ones as path objects, which the JSON encoder cannot write.
    """

    impl = JSON
    cache_ok = True

    def process_bind_param(self, value: Any, dialect: Any) -> Any:
        return _paths_to_text(value)
