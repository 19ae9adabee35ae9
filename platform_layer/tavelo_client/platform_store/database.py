from contextlib import contextmanager
from functools import lru_cache
from pathlib import Path
from typing import Iterator

from sqlalchemy import Connection
from sqlalchemy.orm import DeclarativeBase, Session

from tavelo_client.settings.folders import get_platform_dir
from tavelo_client.sqlite_file import SqliteFile

PLATFORM_DATABASE_NAME = "platform.db"


class PlatformBase(DeclarativeBase):
    pass


@lru_cache(maxsize=16)
def _database_in(folder: Path) -> Path:
    return folder / PLATFORM_DATABASE_NAME


def platform_database_path() -> Path:
    return _database_in(get_platform_dir())


PLATFORM_DATABASE = SqliteFile(platform_database_path, PlatformBase.metadata, "tavelo_client.platform_store.tables")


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
