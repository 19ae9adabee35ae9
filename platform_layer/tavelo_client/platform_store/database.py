from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

from sqlalchemy.orm import DeclarativeBase, Session

from tavelo_client.settings.folders import get_platform_dir
from tavelo_client.sqlite_file import SqliteFile

PLATFORM_DATABASE_NAME = "platform.db"


class PlatformBase(DeclarativeBase):
    pass


def platform_database_path() -> Path:
    return get_platform_dir() / PLATFORM_DATABASE_NAME


PLATFORM_DATABASE = SqliteFile(platform_database_path, PlatformBase.metadata, "tavelo_client.platform_store.tables")


@contextmanager
def platform_session() -> Iterator[Session]:
    """A session of ``platform.db``: committed when the block ends normally, rolled back on error, closed always."""
    with PLATFORM_DATABASE.session() as session:
        yield session


def dispose_platform_engine() -> None:
    PLATFORM_DATABASE.dispose()
