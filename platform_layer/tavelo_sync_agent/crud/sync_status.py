"""Store of the sync loop's status, its iteration counter and its error records.

The status is one row, created RUNNING when missing; writes are single upserts, so
the counter keeps counting across runs and two writers never lose an increment.
Every write commits.
"""

from typing import Any, List, Optional

from sqlalchemy import select
from sqlalchemy.dialects.sqlite import insert
from sqlalchemy.ext.asyncio import AsyncSession

from tavelo_sync_agent.models.enums import SyncLoopStatus
from tavelo_sync_agent.models.sync_status import SYNC_STATUS_ID, SyncStatus, SyncStatusErrors
from tavelo_sync_agent.schemas import SyncStatusErrorSchema, SyncStatusSchema


def _new_status(status: SyncLoopStatus = SyncLoopStatus.RUNNING, sync_iteration: int = 0):
    """Insert of the status row, for the upserts below to complete."""
    return insert(SyncStatus).values(id=SYNC_STATUS_ID, status=status, sync_iteration=sync_iteration)


async def _upsert(session: AsyncSession, statement) -> SyncStatusSchema:
    row = await session.scalar(
        statement.returning(SyncStatus), execution_options={"populate_existing": True}
    )
    status = SyncStatusSchema.model_validate(row)
    await session.commit()
    return status


class CRUDSyncStatus:
    async def get_or_create_status(self, session: AsyncSession) -> SyncStatusSchema:
        row = await session.scalar(
            select(SyncStatus).where(SyncStatus.id == SYNC_STATUS_ID),
            execution_options={"populate_existing": True},
        )
        if row is not None:
            return SyncStatusSchema.model_validate(row)
        # Another writer may create it meanwhile: then its row is the answer.
        statement = _new_status().on_conflict_do_update(
            index_elements=[SyncStatus.id], set_={"id": SyncStatus.id}
        )
        return await _upsert(session, statement)

    async def increment_sync_iteration(self, session: AsyncSession) -> int:
        """The next iteration number: 1 for the first, then one more than the last."""
        statement = _new_status(sync_iteration=1).on_conflict_do_update(
            index_elements=[SyncStatus.id], set_={"sync_iteration": SyncStatus.sync_iteration + 1}
        )
        return (await _upsert(session, statement)).sync_iteration

    async def update_status(self, session: AsyncSession, status: SyncLoopStatus) -> SyncStatusSchema:
        status = SyncLoopStatus(status)
        statement = _new_status(status=status).on_conflict_do_update(
            index_elements=[SyncStatus.id], set_={"status": status}
        )
        return await _upsert(session, statement)

    async def add_sync_status_error(
        self,
        session: AsyncSession,
        sync_iteration: Optional[int],
        log_exception: Any,
        log_context: Optional[str] = None,
        log_traceback: Optional[str] = None,
    ) -> None:
        """Stores the representation of the exception with its context and traceback text."""
        session.add(
            SyncStatusErrors(
                sync_iteration=sync_iteration,
                log_exception=repr(log_exception),
                log_context=log_context,
                log_traceback=log_traceback,
            )
        )
        await session.commit()

    async def list_sync_status_errors(self, session: AsyncSession) -> List[SyncStatusErrorSchema]:
        """Every loop error record, oldest first."""
        rows = await session.scalars(select(SyncStatusErrors).order_by(SyncStatusErrors.id))
        return [SyncStatusErrorSchema.model_validate(row) for row in rows]


crud_sync_status = CRUDSyncStatus()
