"""A SQLite database file of the stand-in, with its tables created on first use.

The file's place is asked for at every session, so a test (or another process) that moves the
folder gets a database of its own; the engine of the last place is kept.

A file that has no room left (its disk, or its size limit, full) raises the library's
``PlatformStorageFull``, one of its connection errors: the client cannot store now, which is no
fault of what it was storing.
"""

import importlib
import sqlite3
import threading
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Iterator, Optional, Tuple

from sqlalchemy import Connection, Engine, MetaData, create_engine, event
from sqlalchemy.engine import URL
from sqlalchemy.orm import Session

from tavelo_client.remote.errors import PlatformStorageFull


def _primary_code(error: BaseException) -> Optional[int]:
    """SQLite's primary result code of a driver error; none for any other error."""
    code = getattr(error, "sqlite_errorcode", None) if isinstance(error, sqlite3.Error) else None
    return None if code is None else code & 0xFF


def _is_full(error: BaseException) -> bool:
    return _primary_code(error) == sqlite3.SQLITE_FULL


def _report_full_storage(path: Path, engine: Engine) -> None:
    @event.listens_for(engine, "handle_error")
    def _no_room(context):
        if _is_full(context.original_exception):
            raise PlatformStorageFull(f"No room to store in {path}: {context.original_exception}")


def _refuse_writes_while(switched_full: Callable[[], bool], path: Path, engine: Engine) -> None:
    """Every insert, update and delete fails as on a full disk while `switched_full()` is true."""

    @event.listens_for(engine, "before_cursor_execute")
    def _refused(connection, cursor, statement, parameters, context, executemany):
        writes = context is not None and (context.isinsert or context.isupdate or context.isdelete)
        if writes and switched_full():
            raise PlatformStorageFull(f"No room to store in {path} (switched full)")


# Seconds a statement waits for another process's lock before it fails.
BUSY_TIMEOUT_SECONDS = 30


def _use_write_ahead_log(cursor) -> None:
    """Switches the file to write-ahead logging. A connection that already reads the file is
    refused the switch at once, without waiting, while another process holds its write lock (as
    when two processes create a new file at the same moment): the switch is tried again until
    the busy timeout, as any other statement waits."""
    deadline = time.monotonic() + BUSY_TIMEOUT_SECONDS
    while True:
        try:
            cursor.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as error:
            if _primary_code(error) not in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED) or time.monotonic() > deadline:
                raise
        time.sleep(0.05)


def sqlite_engine(path: Path, switched_full: Optional[Callable[[], bool]] = None) -> Engine:
    """An engine on a SQLite file that other threads and processes may use at the same time;
    while `switched_full()` is true, its writes fail as on a full disk."""
    path.parent.mkdir(parents=True, exist_ok=True)
    engine = create_engine(
        URL.create("sqlite", database=str(path)),
        connect_args={"check_same_thread": False, "timeout": BUSY_TIMEOUT_SECONDS},
    )

    @event.listens_for(engine, "connect")
    def _set_pragmas(dbapi_connection, _record):
        cursor = dbapi_connection.cursor()
        # Readers in other processes do not block the writer, nor it them.
        _use_write_ahead_log(cursor)
        # A commit survives any process's crash without waiting for the disk; a power cut may
        # lose the last commits, never half of one (the WAL is synced at each checkpoint).
        cursor.execute("PRAGMA synchronous=NORMAL")
        cursor.execute("PRAGMA foreign_keys=ON")
        cursor.close()

    _report_full_storage(path, engine)
    if switched_full is not None:
        _refuse_writes_while(switched_full, path, engine)
    return engine


def create_schema(engine: Engine, metadata: MetaData, upgrade: Optional[Callable[[Connection], bool]]) -> None:
    """Creates the missing tables and brings older ones up to date, in one transaction that
    holds the write lock from its start: another process opening the file at the same moment
    waits for it and then finds the tables there, instead of creating them a second time."""
    with engine.connect() as connection:
        connection.exec_driver_sql("BEGIN IMMEDIATE")
        metadata.create_all(connection)
        changed = upgrade is not None and upgrade(connection)
        connection.commit()
    if changed:
        # Nothing of the old rows stays behind in the write-ahead log either.
        with engine.connect() as connection:
            connection.exec_driver_sql("PRAGMA wal_checkpoint(TRUNCATE)")


class SqliteFile:
    """The tables module may define ``upgrade_schema(connection)``, run once per engine after the
    tables are created, to bring a file written by an earlier version up to date; it answers
    true when it changed something. ``switched_full``, when given, is asked before every write
    whether the file is to be taken as full."""

    def __init__(
        self,
        path: Callable[[], Path],
        metadata: MetaData,
        tables_module: str,
        switched_full: Optional[Callable[[], bool]] = None,
    ):
        self._path = path
        self._switched_full = switched_full
        self._metadata = metadata
        # Imported before the tables are created, so that every table is declared by then.
        self._tables_module = tables_module
        self._engine: Optional[Tuple[Path, Engine]] = None
        # The upload server's threads may open the first sessions at the same time.
        self._lock = threading.Lock()

    def path(self) -> Path:
        return self._path()

    def engine(self) -> Engine:
        path = self._path()
        with self._lock:
            if self._engine is None or self._engine[0] != path:
                tables = importlib.import_module(self._tables_module)
                self._dispose()
                engine = sqlite_engine(path, self._switched_full)
                create_schema(engine, self._metadata, getattr(tables, "upgrade_schema", None))
                self._engine = (path, engine)
            return self._engine[1]

    def dispose(self) -> None:
        """Close the pooled connections (the next session opens the file again)."""
        with self._lock:
            self._dispose()

    def _dispose(self) -> None:
        if self._engine is not None:
            self._engine[1].dispose()
            self._engine = None

    @contextmanager
    def session(self) -> Iterator[Session]:
        """Committed when the block ends normally, rolled back when an error leaves it, closed
        always. Records stay readable after the block."""
        session = Session(self.engine(), expire_on_commit=False)
        try:
            yield session
            session.commit()
        except BaseException:
            session.rollback()
            raise
        finally:
            session.close()
