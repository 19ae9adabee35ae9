"""Column types shared by the stand-in's SQLite databases."""

import uuid

from sqlalchemy import String
from sqlalchemy.types import TypeDecorator


class UUIDText(TypeDecorator):
    """A UUID stored as its canonical text (with dashes), readable with any SQLite tool."""

    impl = String(36)
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if isinstance(value, uuid.UUID):
            return str(value)
        return None if value is None else str(uuid.UUID(str(value)))

    def process_result_value(self, value, dialect):
        return None if value is None else uuid.UUID(value)
