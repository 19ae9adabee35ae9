"""The platform's local database: a SQLite file below the shared-data folder.

Its tables are declared on ``LocalBase`` in ``tavelo_client.local.model``; a table declared
there (or in a module that one imports) is created on the first session.
"""

from contextlib import contextmanager
from functools import lru_cache
from pathlib import Path
from typing import Iterator

from sqlalchemy import Engine
from sqlalchemy.orm import DeclarativeBase, Session

from tavelo_client.settings.shared_data import shared_data_dir
from tavelo_client.sqlite_file import SqliteFile, sqlite_engine  # noqa: F401  (sqlite_engine: its earlier home)


class LocalBase(DeclarativeBase):
    pass


@lru_cache(maxsize=16)
def _database_in(folder: Path) -> Path:
    return folder / "local" / "tavelo_client.db"


def local_database_path() -> Path:
    return _database_in(shared_data_dir())


LOCAL_DATABASE = SqliteFile(local_database_path, LocalBase.metadata, "tavelo_client.local.model")


def get_engine() -> Engine:
    return LOCAL_DATABASE.engine()


def dispose_engine() -> None:
    LOCAL_DATABASE.dispose()


@contextmanager
def get_db_session_context() -> Iterator[Session]:
    """A session of the local database: committed when the block ends normally, rolled back
    when an error leaves it, closed always."""
    with LOCAL_DATABASE.session() as session:
        yield session
