"""A file-based source's manifest, derived from its queued items.

There is no manifest table: a manifest stored ahead of the queue loses datasets when
the process dies between the two writes, and one never stored makes every restart
queue everything again. Read from the queue, the manifest holds exactly what was
queued, so a restart queues only what is new or changed.
"""

from typing import Dict

from sqlalchemy import select
from sqlalchemy.ext.asyncio import AsyncSession

from tavelo_sync_agent.models.parcelings import Parcelings


class CRUDManifest:
    async def read_manifest(self, session: AsyncSession, sync_source_id: int) -> Dict[str, float]:
        """Dataset key -> the modification time its discovery reported (the item's priority)."""
        rows = await session.execute(
            select(Parcelings.dataIdentifier, Parcelings.syncPriority).where(
                Parcelings.sync_source_id == sync_source_id
            )
        )
        return dict(rows.all())


crud_manifest = CRUDManifest()
