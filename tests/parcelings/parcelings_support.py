"""Helpers of the sync-item store tests: sources and items as rows, back-dating, a
recorder of the statements and commits a session sends."""

import uuid
from datetime import datetime, timedelta, timezone

from sqlalchemy import event, insert, select, update

from tavelo_sync_agent.models import Feedsets, Parcelings, SyncSourceScopeMapping

NATIVE = "tavelo_sync_agent_native"
OTHER = "tavelo_sync_agent_folderbase"


class Statements:
    """The SQL statements a session sends, and its commits."""

    def __init__(self, session):
        self.sent = []
        self.commits = 0
        engine = session.bind.sync_engine
        event.listen(engine, "before_cursor_execute", self._record)
        event.listen(engine, "commit", self._commit)
        self._engine = engine

    def _record(self, conn, cursor, statement, parameters, context, executemany):
        self.sent.append((statement, parameters))

    def _commit(self, conn):
        self.commits += 1

    def clear(self):
        self.sent.clear()
        self.commits = 0

    def of(self, verb, table="parcelings"):
        return [(sql, params) for sql, params in self.sent if sql.lstrip().upper().startswith(verb)
                and table in sql.split("WHERE")[0]]

    def close(self):
        event.remove(self._engine, "before_cursor_execute", self._record)
        event.remove(self._engine, "commit", self._commit)


async def make_source(session, name="source", backend=NATIVE, default_scope=None, mappings=None):
    """A source row, with scope identifier -> scope UUID mappings; returns its id."""
    source = Feedsets(name=name, backend=backend, config_data={}, default_scope=default_scope)
    session.add(source)
    await session.flush()
    source_id = source.id
    for identifier, scope_uuid in (mappings or {}).items():
        session.add(SyncSourceScopeMapping(sync_source_id=source_id, scope_identifier=identifier, scope_uuid=scope_uuid))
    await session.commit()
    return source_id


async def add_items(session, source_id, *items):
    """Item rows from dicts of column values (dataIdentifier defaults to a fresh one);
    returns their ids in order."""
    ids = []
    for values in items:
        values = {"dataIdentifier": f"item-{uuid.uuid4().hex[:8]}", "sync_source_id": source_id, **values}
        ids.append(await session.scalar(insert(Parcelings).values(**values).returning(Parcelings.id)))
    await session.commit()
    return ids


def utcnow():
    return datetime.now(timezone.utc).replace(tzinfo=None)


async def backdate(session, item_ids, age: timedelta):
    """Sets last_update `age` back; assigning only that column leaves the table's stamp alone."""
    await session.execute(
        update(Parcelings).where(Parcelings.id.in_(item_ids)).values(last_update=utcnow() - age)
    )
    await session.commit()


async def stored_items(session, source_id=None):
    query = select(Parcelings).order_by(Parcelings.id)
    if source_id is not None:
        query = query.where(Parcelings.sync_source_id == source_id)
    rows = (await session.execute(query.execution_options(populate_existing=True))).scalars().all()
    return rows
