"""The sync-item store's frame: enums, the class and its singleton, item records and
the two plain reads."""

import inspect
import uuid

import pytest
from sqlalchemy import select
from sqlalchemy.orm import defer

import tavelo_sync_agent.crud.parcelings as parcelings
from parcelings_support import OTHER, add_items, make_source
from tavelo_sync_agent.crud.parcelings import OrderDirection, ParcelingsCrud, SyncItemSortKey, crud_parcelings
from tavelo_sync_agent.exceptions.CRUD.parcelings import SyncItemNotFoundError
from tavelo_sync_agent.models import Parcelings
from tavelo_sync_agent.schemas import SyncItemSchema

METHODS = [
    ("create_parcelings", "session, sync_source_id, parcelings"),
    ("read_sync_item", "session, sync_item_id"),
    ("read_next_sync_item", "session, sync_source_id, offset, available_user_subs=None"),
    ("list_parcelings", "session, source_id, is_synchronized=None, has_priority=None, scope_identifier=None, "
                        "query=None, order_by=None, order_direction=None, offset=0, limit=100"),
    ("update_sync_item", "session, sync_item_id, dataset_uuid=None, sync_priority=None, has_priority=None, "
                         "attempts=None, sync_record=None, synchronized=None"),
    ("update_sync_item_instance", "session, sync_item, dataset_uuid=None, sync_priority=None, has_priority=None, "
                                  "attempts=None, sync_record=None, synchronized=None"),
    ("get_last_sync_item", "session, sync_source_id"),
]


def test_sort_enums_are_text_valued_by_name():
    assert [member.value for member in SyncItemSortKey] == ["id", "last_update", "attempts", "syncpriority"]
    assert SyncItemSortKey("syncpriority") is SyncItemSortKey.syncpriority
    with pytest.raises(ValueError):
        SyncItemSortKey("syncPriority")
    assert OrderDirection.desc == "desc" and isinstance(OrderDirection.asc, str)
    assert [member.name for member in OrderDirection] == ["asc", "desc"]


def test_the_class_has_seven_coroutines_in_order_and_one_singleton():
    assert ParcelingsCrud.__bases__ == (object,)
    assert isinstance(crud_parcelings, ParcelingsCrud)
    names = [name for name in vars(ParcelingsCrud) if inspect.iscoroutinefunction(getattr(ParcelingsCrud, name))]
    assert names == [name for name, _ in METHODS]
    for name, parameters in METHODS:
        signature = inspect.signature(getattr(ParcelingsCrud, name))
        shown = ", ".join(str(p).split(":")[0] + (f"={p.default}" if p.default is not p.empty else "")
                          for p in list(signature.parameters.values())[1:])
        assert shown == parameters, name


async def test_records_carry_their_source_and_sync_record_unless_left_out(session):
    source_id = await make_source(session)
    (item_id,) = await add_items(session, source_id, {"sync_record": {"tasks": [1]}, "scopeIdentifier": "s"})

    record = await crud_parcelings.read_sync_item(session, item_id)
    assert isinstance(record, SyncItemSchema)
    assert (record.id, record.sync_record, record.scopeIdentifier) == (item_id, {"tasks": [1]}, "s")
    assert record.sync_source.id == source_id and record.sync_source.name == "source"

    # A deferred sync_record must not be touched: a lazy load fails under asyncio.
    query = select(Parcelings).where(Parcelings.id == item_id).options(defer(Parcelings.sync_record))
    row = (await session.execute(query.execution_options(populate_existing=True))).scalar_one()
    assert parcelings._item_to_schema(row, False).sync_record is None
    assert parcelings._item_to_schema(row, include_sync_record=0).model_dump(exclude={"sync_record"}) == \
        record.model_dump(exclude={"sync_record"})


async def test_read_of_a_missing_item_raises_with_its_id(session):
    with pytest.raises(SyncItemNotFoundError) as info:
        await crud_parcelings.read_sync_item(session, 42)
    assert info.value.args == (42,)


async def test_last_item_is_the_highest_priority_whatever_its_state(session):
    source_id = await make_source(session)
    other_id = await make_source(session, name="other")
    assert await crud_parcelings.get_last_sync_item(session, source_id) is None
    assert await crud_parcelings.get_last_sync_item(session, 999) is None

    _, top, _ = await add_items(
        session, source_id,
        {"syncPriority": 5.0},
        {"syncPriority": 9.0, "synchronized": True, "attempts": 4},
        {"syncPriority": 1.0},
    )
    await add_items(session, other_id, {"syncPriority": 100.0})
    last = await crud_parcelings.get_last_sync_item(session, source_id)
    assert (last.id, last.synchronized, last.attempts) == (top, True, 4)


SCOPE, DEFAULT = uuid.uuid4(), uuid.uuid4()


@pytest.mark.parametrize(
    "default_scope, scope_identifier, expected",
    [
        (None, "mapped", SCOPE),
        (DEFAULT, "mapped", SCOPE),
        (DEFAULT, "unmapped", DEFAULT),
        (DEFAULT, None, DEFAULT),
        (None, "unmapped", None),
        (None, None, None),
    ],
)
async def test_records_derive_their_scope_uuid_from_the_source(session, default_scope, scope_identifier, expected):
    source_id = await make_source(session, backend=OTHER, default_scope=default_scope, mappings={"mapped": SCOPE})
    (item_id,) = await add_items(session, source_id, {"scopeIdentifier": scope_identifier})
    assert (await crud_parcelings.read_sync_item(session, item_id)).scopeUUID == expected


async def test_names_are_looked_up_when_called(session, monkeypatch):
    source_id = await make_source(session)
    (item_id,) = await add_items(session, source_id, {})
    monkeypatch.setattr(parcelings, "_item_to_schema", lambda orm, include_sync_record=True: ("patched", orm.id))
    assert await crud_parcelings.read_sync_item(session, item_id) == ("patched", item_id)
