"""Type stub of tavelo_sync_agent.crud.parcelings, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from datetime import datetime as datetime
from datetime import timedelta as timedelta
from datetime import timezone as timezone
from sqlalchemy import insert as insert
from sqlalchemy import or_ as or_
from sqlalchemy import select as select
from sqlalchemy import update as update
from sqlalchemy.ext.asyncio.session import AsyncSession as AsyncSession
from sqlalchemy.orm.strategy_options import defer as defer
from sqlalchemy.orm.strategy_options import joinedload as joinedload
from sqlalchemy.orm.strategy_options import lazyload as lazyload
from sqlalchemy.sql._elements_constructors import text as sa_text
from sqlalchemy.sql.elements import ColumnElement as ColumnElement
from sqlalchemy.sql.elements import TextClause as TextClause
from sqlalchemy.sql.elements import literal_column as sa_literal_column
from tavelo_sync_agent.backends.backends import BACKENDS as BACKENDS
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNotFoundError as SyncSourceNotFoundError
from tavelo_sync_agent.exceptions.CRUD.parcelings import SyncItemNotFoundError as SyncItemNotFoundError
from tavelo_sync_agent.models.feedsets import Feedsets as Feedsets
from tavelo_sync_agent.models.feedsets import SyncSourceScopeMapping as SyncSourceScopeMapping
from tavelo_sync_agent.models.parcelings import Parcelings as Parcelings
from tavelo_sync_agent.schemas import SyncItemCreate as SyncItemCreate
from tavelo_sync_agent.schemas import SyncItemSchema as SyncItemSchema
from typing import Any as Any
from typing import Dict as Dict
from typing import List as List
from typing import Optional as Optional
import enum
import typing
import typing_extensions
import uuid

class SyncItemSortKey(str, enum.Enum):
    id = 'id'
    last_update = 'last_update'
    attempts = 'attempts'
    syncpriority = 'syncpriority'
class OrderDirection(str, enum.Enum):
    asc = 'asc'
    desc = 'desc'
@typing_extensions.disjoint_base
class ParcelingsCrud:
    def __init__(self) -> None: ...
    async def create_parcelings(self, session: AsyncSession, sync_source_id: int, parcelings: typing.List[SyncItemCreate]) -> None: ...
    async def read_sync_item(self, session: AsyncSession, sync_item_id: int) -> SyncItemSchema: ...
    async def read_next_sync_item(self, session: AsyncSession, sync_source_id: int, offset: int, available_user_subs: typing.Optional[typing.List[str]] = None) -> typing.Optional[SyncItemSchema]: ...
    async def list_parcelings(self, session: AsyncSession, source_id: int, is_synchronized: typing.Optional[bool] = None, has_priority: typing.Optional[bool] = None, scope_identifier: typing.Optional[str] = None, query: typing.Optional[str] = None, order_by: typing.Optional[SyncItemSortKey] = None, order_direction: typing.Optional[OrderDirection] = None, offset: int = 0, limit: int = 100) -> typing.List[SyncItemSchema]: ...
    async def update_sync_item(self, session: AsyncSession, sync_item_id: int, dataset_uuid: typing.Optional[uuid.UUID] = None, sync_priority: typing.Optional[float] = None, has_priority: typing.Optional[bool] = None, attempts: typing.Optional[int] = None, sync_record: typing.Optional[typing.Dict] = None, synchronized: typing.Optional[bool] = None) -> SyncItemSchema: ...
    async def update_sync_item_instance(self, session: AsyncSession, sync_item: SyncItemSchema, dataset_uuid: typing.Optional[uuid.UUID] = None, sync_priority: typing.Optional[float] = None, has_priority: typing.Optional[bool] = None, attempts: typing.Optional[int] = None, sync_record: typing.Optional[typing.Dict] = None, synchronized: typing.Optional[bool] = None) -> SyncItemSchema: ...
    async def get_last_sync_item(self, session: AsyncSession, sync_source_id: int) -> typing.Optional[SyncItemSchema]: ...
crud_parcelings: ParcelingsCrud
