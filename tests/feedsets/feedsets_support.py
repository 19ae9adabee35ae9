"""Shared pieces of the sync-source store tests: items, their states, the plain statistics."""

from typing import Any, Dict, Iterable, List, Tuple

from sqlalchemy import insert, select, text

from tavelo_sync_agent.models.parcelings import Parcelings

NATIVE = "tavelo_sync_agent_native"
RECORDING = "feedsets_recording_backend"

COUNTERS = ("items_total", "items_synchronized", "items_failed", "items_unmapped_scope_count")

# The statistics as the plain aggregate over every item of the source: what the kept
# counts must always equal.
PLAIN_STATISTICS = text(
    """
    SELECT count(id),
           coalesce(sum(CASE WHEN synchronized = 1 THEN 1 ELSE 0 END), 0),
           coalesce(sum(CASE WHEN synchronized = 0 AND attempts > 0 THEN 1 ELSE 0 END), 0),
           coalesce(sum(CASE WHEN "scopeIdentifier" IS NOT NULL AND "scopeIdentifier" NOT IN
                        (SELECT scope_identifier FROM sync_source_scope_mapping WHERE sync_source_id = :source)
                        THEN 1 ELSE 0 END), 0)
    FROM parcelings WHERE sync_source_id = :source
    """
)


def item(name: str, scope: Any = None, synchronized: bool = False, attempts: int = 0) -> Dict[str, Any]:
    return {"dataIdentifier": name, "scopeIdentifier": scope, "synchronized": synchronized, "attempts": attempts}


async def add_items(session, source_id: int, items: Iterable[Dict[str, Any]]) -> None:
    """Queues items straight into the table (no recount) and commits."""
    rows = [{"sync_source_id": source_id, **entry} for entry in items]
    if rows:
        await session.execute(insert(Parcelings), rows)
    await session.commit()


async def item_states(session, source_id: int) -> Dict[str, Tuple[bool, int]]:
    query = select(Parcelings.dataIdentifier, Parcelings.synchronized, Parcelings.attempts).where(
        Parcelings.sync_source_id == source_id
    )
    return {name: (synced, attempts) for name, synced, attempts in (await session.execute(query)).all()}


async def plain_statistics(session, source_id: int) -> Tuple[int, int, int, int]:
    return tuple((await session.execute(PLAIN_STATISTICS, {"source": source_id})).one())


def counters(record) -> Tuple[int, int, int, int]:
    return tuple(getattr(record, name) for name in COUNTERS)


def unloaded(row) -> List[str]:
    """Attributes of an ORM row that a read would have to load (lazily, with an await)."""
    from sqlalchemy import inspect

    return sorted(inspect(row).unloaded)
