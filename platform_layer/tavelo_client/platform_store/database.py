import os
from contextlib import contextmanager
from functools import lru_cache
from pathlib import Path
from typing import Iterator

from sqlalchemy import Connection
from sqlalchemy.orm import DeclarativeBase, Session

from tavelo_client.settings.folders import get_platform_dir
from tavelo_client.sqlite_file import SqliteFile

PLATFORM_DATABASE_NAME = "platform.db"
# While a file of this name lies in the platform folder, the platform's records cannot be
# written, as on a full disk (another process, or a user, can create and remove it).
FULL_FILE_NAME = "full"


class PlatformBase(DeclarativeBase):
    pass


@lru_cache(maxsize=16)
def _database_in(folder: Path) -> Path:
    return folder / PLATFORM_DATABASE_NAME


def platform_database_path() -> Path:
    return _database_in(get_platform_dir())


@lru_cache(maxsize=16)
def _full_file_in(folder: Path) -> str:
    return os.path.join(folder, FULL_FILE_NAME)


def switched_full() -> bool:
    return os.path.exists(_full_file_in(get_platform_dir()))


PLATFORM_DATABASE = SqliteFile(
    platform_database_path, PlatformBase.metadata, "tavelo_client.platform_store.tables", switched_full
)


@contextmanager
def platform_session() -> Iterator[Session]:
    """A session of ``platform.db``: committed when the block ends normally, rolled back on error, closed always."""
    with PLATFORM_DATABASE.session() as session:
        yield session


@contextmanager
def platform_reading() -> Iterator[Connection]:
    """A connection of ``platform.db`` for reads: nothing to commit, so nothing waits for the
    disk (its read transaction ends when the block returns it to the pool)."""
    with PLATFORM_DATABASE.engine().connect() as connection:
        yield connection


@contextmanager
def platform_writing() -> Iterator[Connection]:
    """A connection of ``platform.db`` in a transaction: one commit when the block ends normally,
    rolled back on error."""
    with PLATFORM_DATABASE.engine().begin() as connection:
        yield connection


def dispose_platform_engine() -> None:
    PLATFORM_DATABASE.dispose()
