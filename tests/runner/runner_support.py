"""Reads and writes of the stores that the runner tests share."""

from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.crud.parcelings import crud_parcelings
from tavelo_sync_agent.crud.sync_status import crud_sync_status
from tavelo_sync_agent.db import get_db_session_context


async def add_source(name, backend, **config):
    """A source with a default scope, so that its items without a scope identifier are due."""
    from tavelo_client.remote.endpoints.scope import add_scope

    scope = add_scope(f"scope of {name}")
    async with get_db_session_context() as session:
        return await crud_feedsets.create_sync_source(session, name, backend, config, default_scope=scope.uuid)


async def source_and_items(source_id):
    """The source record and its items by identifier."""
    async with get_db_session_context() as session:
        source = await crud_feedsets.read_sync_source(session, source_id)
        listed = await crud_parcelings.list_parcelings(session, source_id, limit=100_000)
        # The listing leaves the sync records out; each item's own read has it.
        items = [await crud_parcelings.read_sync_item(session, item.id) for item in listed]
        return source, {item.dataIdentifier: item for item in items}


async def source_errors(source_id):
    """(iteration, exception text) of each error record of the source."""
    async with get_db_session_context() as session:
        rows = await crud_feedsets.read_sync_source_errors(session, source_id)
        return [(row.sync_iteration, row.log_exception) for row in rows]


async def loop_state():
    """The loop status record and the loop error records."""
    async with get_db_session_context() as session:
        status = await crud_sync_status.get_or_create_status(session)
        errors = await crud_sync_status.list_sync_status_errors(session)
        return status, errors


def record_text(item):
    """Every message of an item's stored sync record, in order."""
    messages = []

    def walk(entries):
        for entry in entries:
            for key in ("title", "message"):
                if entry.get(key):
                    messages.append(entry[key])
            walk(entry.get("entries", []))

    walk(item.sync_record["entries"])
    return messages
