"""Backend plug-in for the platform's own local dataset store (the platform's local database).

Its sources need no configuration (the default source "ZN datasets" is created with an empty
document). A dataset is new when it was collected after the source's newest queued item;
syncing it creates or updates its remote record and uploads the versions that have a local copy.
"""

from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, List, Optional

from sqlalchemy import false, or_, select, true

from tavelo_client.local.dao.dataset import dao_dataset
from tavelo_client.local.database import get_db_session_context
from tavelo_client.local.model import Datasets
from tavelo_sync_agent.backends.sync_source_abstract import ScopeRequirement, SyncSourceDatabaseBase
from tavelo_sync_agent.schemas import SyncItemCreate

__version__ = "0.1.0"


@dataclass
class NativeConfig:
    async def validate(self, current_sync_source: Any = None) -> None:
        return None


def priority_of(collected: Optional[datetime]) -> float:
    if collected is None:
        return 0.0
    if collected.tzinfo is None:
        collected = collected.replace(tzinfo=timezone.utc)
    return collected.timestamp()


def collected_since(newest: float) -> Any:
    """A condition on the indexed collection time that keeps every dataset newer than the
    priority `newest`, and at most the one on it: including the bound keeps a time that comes
    back a microsecond late from the float; the exact test follows on the rows."""
    try:
        bound = datetime.fromtimestamp(newest, timezone.utc).replace(tzinfo=None)
    except (OverflowError, OSError, ValueError):
        return true() if newest < 0 else false()
    newer = Datasets.collected >= bound
    # A dataset without a collection time has priority 0.
    return or_(newer, Datasets.collected.is_(None)) if newest < 0 else newer


def modified_at(path: Path) -> datetime:
    return datetime.fromtimestamp(path.stat().st_mtime, timezone.utc).replace(tzinfo=None)


class NativeSync(SyncSourceDatabaseBase):
    sync_agent_name = "Local dataset store"
    config_data_class = NativeConfig
    scope_requirement = ScopeRequirement.NONE

    @classmethod
    async def getNewDatasets(cls, sync_config: NativeConfig, last_sync_item: Any) -> List[SyncItemCreate]:
        newest = None if last_sync_item is None else last_sync_item.syncPriority
        query = select(Datasets.uuid, Datasets.collected)
        if newest is not None:
            query = query.where(collected_since(newest))
        with get_db_session_context() as session:
            rows = session.execute(query).all()
        found = [(priority_of(collected), dataset_uuid) for dataset_uuid, collected in rows]
        return [
            SyncItemCreate(dataIdentifier=str(dataset_uuid), datasetUUID=dataset_uuid, syncPriority=priority)
            for priority, dataset_uuid in sorted(found)
            if newest is None or priority > newest
        ]

    @classmethod
    async def syncDatasetNormal(cls, sync_config: NativeConfig, s_item: Any, sync_record: Any) -> None:
        # The registry imports and reloads this module on every scan; the transfer toolbox
        # (and the item store behind it) is loaded only by a sync.
        from tavelo_sync_agent.sync.dataferry import dataferry, dataset_info, file_info

        with get_db_session_context() as session:
            local = dao_dataset.read(s_item.datasetUUID, session)
        if s_item.scopeUUID is None and local.scope is not None:
            # The default source maps no scope: the dataset keeps the one it has locally.
            s_item.scopeUUID = local.scope.uuid
        ds_info = dataset_info(
            name=local.name,
            datasetUUID=local.uuid,
            scopeUUID=s_item.scopeUUID,
            created=local.collected or datetime.now(timezone.utc).replace(tzinfo=None),
            alt_uid=local.alt_uid,
            description=local.description,
            keywords=list(local.keywords),
            ranking=local.ranking,
            creator=local.creator,
        )
        await dataferry.create_or_update_dataset(False, s_item, ds_info, sync_record)
        for version in local.files or ():
            if version.local_path is None:
                continue
            path = Path(version.local_path)
            f_info = file_info(
                name=version.name or version.filename,
                fileName=version.filename,
                created=modified_at(path),
                fileType=version.type,
                immutable_on_completion=version.immutable,
            )
            await dataferry.upload_file(path, s_item, f_info, sync_record)
