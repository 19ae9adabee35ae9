"""ORM view of the agent database; the migrations own the schema itself."""

from tavelo_sync_agent.models.base import Base
from tavelo_sync_agent.models.feedsets import Feedsets, SyncSourceErrors, SyncSourceScopeMapping
from tavelo_sync_agent.models.parcelings import Parcelings, SyncItemCounts
from tavelo_sync_agent.models.sync_status import SyncStatus, SyncStatusErrors

__all__ = [
    "Base",
    "Feedsets",
    "Parcelings",
    "SyncItemCounts",
    "SyncSourceErrors",
    "SyncSourceScopeMapping",
    "SyncStatus",
    "SyncStatusErrors",
]
