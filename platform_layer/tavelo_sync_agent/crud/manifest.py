"""A file-based source's manifest, derived from its queued items.

There is no manifest table: a manifest stored ahead of the queue loses datasets when
the process dies between the two writes, and one never stored makes every restart
queue everything again. Read from the queue, the manifest holds exactly what was
queued, so a restart queues only what is new or changed.

The runner asks for the manifest on every visit of a source, but the manifest manager
reads it only when it makes the source's state, once per process and layout. So the
manifest is read when it is first looked at: an idle visit reads none of the source's
items, however many it holds.
"""

import threading
from collections.abc import Iterator, Mapping
from typing import Dict, Optional

from sqlalchemy import create_engine, event, select
from sqlalchemy.engine import URL, Engine
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.pool import NullPool

from tavelo_sync_agent.models.parcelings import Parcelings

# As long as the agent's own sessions wait for a busy SQLite database.
BUSY_TIMEOUT_SECONDS = 30
# The mark the agent's own engine puts on its errors: this read is of the agent database too,
# so the loop waits out its lock or full disk as for any other statement of it.
AGENT_DATABASE_MARK = "from_agent_database"


def _manifest_query(sync_source_id: int):
    return select(Parcelings.dataIdentifier, Parcelings.syncPriority).where(
        Parcelings.sync_source_id == sync_source_id
    )


def _mark_agent_database_error(context) -> None:
    error = context.sqlalchemy_exception if context.sqlalchemy_exception is not None else context.original_exception
    try:
        setattr(error, AGENT_DATABASE_MARK, True)
    except AttributeError:
        pass


def _reading_engine(database: URL) -> Engine:
    """A short-lived engine on the agent database; the busy timeout is SQLite's driver's option."""
    options = {"connect_args": {"timeout": BUSY_TIMEOUT_SECONDS}} if database.get_backend_name() == "sqlite" else {}
    engine = create_engine(database, poolclass=NullPool, **options)
    event.listen(engine, "handle_error", _mark_agent_database_error)
    return engine


def _in_memory(database: URL) -> bool:
    return database.database in (None, "", ":memory:") or database.query.get("mode") == "memory"


class StoredManifest(Mapping[str, float]):
    """The manifest of one source, read from the agent database the first time it is used.

    The caller's session is asynchronous and the first use may come from a plain call (the
    manager is made in one), so the read goes through a short-lived connection of its own.
    It sees what was committed, which is all the queue holds: queueing commits.
    """

    def __init__(self, database: URL, sync_source_id: int):
        self._database = database
        self._sync_source_id = sync_source_id
        self._entries: Optional[Dict[str, float]] = None
        self._lock = threading.Lock()

    def _loaded(self) -> Dict[str, float]:
        entries = self._entries
        if entries is None:
            with self._lock:
                if self._entries is None:
                    self._entries = self._read()
                entries = self._entries
        return entries

    def _read(self) -> Dict[str, float]:
        engine = _reading_engine(self._database)
        try:
            with engine.connect() as connection:
                return dict(connection.execute(_manifest_query(self._sync_source_id)).all())
        finally:
            engine.dispose()

    def __getitem__(self, key: str) -> float:
        return self._loaded()[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._loaded())

    def __len__(self) -> int:
        return len(self._loaded())


class CRUDManifest:
    async def read_manifest(self, session: AsyncSession, sync_source_id: int) -> Mapping[str, float]:
        """Dataset key -> the modification time its discovery reported (the item's priority).

        Read when first used; a database that lives only in this connection's memory, which
        another connection cannot see, is read at once.
        """
        url = session.get_bind().url
        if _in_memory(url):
            rows = await session.execute(_manifest_query(sync_source_id))
            return dict(rows.all())
        return StoredManifest(url.set(drivername=url.get_backend_name()), sync_source_id)


crud_manifest = CRUDManifest()
