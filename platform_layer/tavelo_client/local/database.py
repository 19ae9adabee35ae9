"""The platform's local database: a SQLite file below the shared-data folder.

Its tables are declared on ``LocalBase`` in ``tavelo_client.local.model``; a table declared
there (or in a module that one imports) is created on the first session. The file's place is
read at call time, so a test that moves the shared-data folder gets a database of its own.
"""

from contextlib import contextmanager
from pathlib import Path
from typing import Iterator, Optional, Tuple

from sqlalchemy import Engine, create_engine, event
from sqlalchemy.engine import URL
from sqlalchemy.orm import DeclarativeBase, Session

from tavelo_client.settings.shared_data import shared_data_dir


class LocalBase(DeclarativeBase):
    pass


def local_database_path() -> Path:
    return shared_data_dir() / "local" / "tavelo_client.db"


_engine: Optional[Tuple[Path, Engine]] = None


def sqlite_engine(path: Path) -> Engine:
    """An engine on a SQLite file that other threads and processes may use at the same time."""
    path.parent.mkdir(parents=True, exist_ok=True)
    engine = create_engine(
        URL.create("sqlite", database=str(path)),
        connect_args={"check_same_thread": False, "timeout": 30},
    )

    @event.listens_for(engine, "connect")
    def _set_pragmas(dbapi_connection, _record):
        cursor = dbapi_connection.cursor()
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA foreign_keys=ON")
        cursor.close()

    return engine


def get_engine() -> Engine:
    """The engine of the current database file, made (with its tables) on first use."""
    global _engine
    path = local_database_path()
    if _engine is None or _engine[0] != path:
        import tavelo_client.local.model  # noqa: F401  (declares every local table)

        dispose_engine()
        engine = sqlite_engine(path)
        LocalBase.metadata.create_all(engine)
        _engine = (path, engine)
    return _engine[1]


def dispose_engine() -> None:
    """Close the pooled connections (the next session opens the file again)."""
    global _engine
    if _engine is not None:
        _engine[1].dispose()
        _engine = None


@contextmanager
def get_db_session_context() -> Iterator[Session]:
    """A session of the local database: committed when the block ends normally, rolled back
    when an error leaves it, closed always. Records stay readable after the block."""
    session = Session(get_engine(), expire_on_commit=False)
    try:
        yield session
        session.commit()
    except BaseException:
        session.rollback()
        raise
    finally:
        session.close()
