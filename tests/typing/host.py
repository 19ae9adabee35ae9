"""A host of the agent, written as a host developer would, type-checked with
`mypy --strict` against the installed stubs (scripts/check-types.sh). It is
never run by the tests: it starts the loop, lists the sources and their
waiting items, and uploads one file the way a backend does."""

import asyncio
from datetime import datetime, timezone
from typing import List

from tavelo_sync_agent.backends.backends import BACKENDS, get_source_sync_class
from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.crud.parcelings import OrderDirection, SyncItemSortKey, crud_parcelings
from tavelo_sync_agent.db import get_db_session_context
from tavelo_sync_agent.run import SyncConf, sync_loop
from tavelo_sync_agent.schemas import SyncItemSchema, SyncSourceSchema
from tavelo_sync_agent.sologuard import clear_pid_file, should_continue_running, write_pid
from tavelo_sync_agent.sync.dataferry import dataferry, file_info
from tavelo_sync_agent.sync.manifests.ledgerhub import shutdown_all
from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager


async def waiting_items(source: SyncSourceSchema) -> List[SyncItemSchema]:
    async with get_db_session_context() as session:
        return await crud_parcelings.list_parcelings(
            session, source.id, is_synchronized=False,
            order_by=SyncItemSortKey.attempts, order_direction=OrderDirection.desc)


async def report() -> List[str]:
    async with get_db_session_context() as session:
        sources = await crud_feedsets.list_feedsets(session)
    lines = []
    for source in sources:
        items = await waiting_items(source)
        sync_class = get_source_sync_class(source.backend)
        lines.append(f"{source.name} ({sync_class.__name__}): {source.status}, {len(items)} waiting")
    return lines


async def upload_one_file(item: SyncItemSchema, path: str, record: SyncRecordManager) -> None:
    info = file_info(name="readings", fileName="readings.csv", created=datetime.now(timezone.utc), fileType=None)
    await dataferry.upload_file(path, item, info, record)


async def run_agent(n_cycles: int) -> None:
    write_pid()
    try:
        await sync_loop(n_cycles=n_cycles)
    finally:
        if should_continue_running():
            clear_pid_file()
        shutdown_all()


def main() -> None:
    print(f"native backend: {BACKENDS.NATIVE.value}; idle delay {SyncConf.IDLE_DELAY} s")
    asyncio.run(run_agent(1))
    for line in asyncio.run(report()):
        print(line)


if __name__ == "__main__":
    main()
