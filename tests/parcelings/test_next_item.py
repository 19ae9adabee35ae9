"""Choosing the next due item: queue order, scope and owner rules, the retry back-off."""

import time
import uuid
from datetime import timedelta

import pytest

from parcelings_support import NATIVE, OTHER, add_items, backdate, make_source
from tavelo_sync_agent.crud.parcelings import crud_parcelings
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNotFoundError

MINUTE, HOUR, DAY = timedelta(minutes=1), timedelta(hours=1), timedelta(days=1)
MARGIN = timedelta(seconds=5)


async def next_id(session, source_id, offset=0, subs=None):
    item = await crud_parcelings.read_next_sync_item(session, source_id, offset, available_user_subs=subs)
    return None if item is None else item.id


@pytest.fixture
def far_from_utc():
    """A local clock twelve hours behind UTC: a window measured in local time would be off by that much."""
    # A patch of its own: undoing the shared one would also undo the database fixture's.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TZ", "Etc/GMT+12")
        time.tzset()
        yield
    time.tzset()


WINDOWS = {1: 20 * MINUTE, 2: HOUR, 3: 2 * HOUR, 4: 8 * HOUR, 5: DAY, 9: DAY}
BACK_OFF = [
    pytest.param(attempts, age, False, due, id=f"{attempts} attempts, {label}")
    for attempts, window in WINDOWS.items()
    for age, due, label in [(window - MARGIN, False, "just inside"), (window + MARGIN, True, "just past")]
] + [
    pytest.param(0, timedelta(0), False, True, id="fresh"),
    pytest.param(0, 30 * DAY, True, False, id="synchronised, 0 attempts"),
    pytest.param(3, 30 * DAY, True, False, id="synchronised, 3 attempts"),
]


@pytest.mark.parametrize("attempts, age, synchronized, due", BACK_OFF)
async def test_back_off_windows(session, far_from_utc, attempts, age, synchronized, due):
    source_id = await make_source(session)
    (item_id,) = await add_items(session, source_id, {"attempts": attempts, "synchronized": synchronized})
    if age:
        await backdate(session, [item_id], age)
    assert await next_id(session, source_id) == (item_id if due else None)


async def test_queue_order(session):
    source_id = await make_source(session)
    retried_1, retried_2_flagged, fresh_plain, fresh_flagged, _ = await add_items(
        session, source_id,
        {"attempts": 1, "syncPriority": 100.0},
        {"attempts": 2, "hasPriority": True, "syncPriority": 100.0},
        {"syncPriority": 50.0},
        {"hasPriority": True, "syncPriority": 1.0},
        {"synchronized": True, "hasPriority": True, "syncPriority": 1000.0},
    )
    await backdate(session, [retried_1, retried_2_flagged], 2 * DAY)
    # Fresh first, the flag over the value; then fewer attempts over the flag.
    expected = [fresh_flagged, fresh_plain, retried_1, retried_2_flagged, None]
    assert [await next_id(session, source_id, offset) for offset in range(5)] == expected
    # Nothing is reserved: the same call answers the same.
    assert await next_id(session, source_id) == await next_id(session, source_id) == fresh_flagged


async def test_offset_counts_fresh_items_again_in_the_retry_pass(session):
    source_id = await make_source(session)
    fresh, once, thrice = await add_items(session, source_id, {}, {"attempts": 1}, {"attempts": 3})
    await backdate(session, [once, thrice], 2 * DAY)
    assert await next_id(session, source_id, 1) == once


MAPPED = uuid.uuid4()
SCOPES = ["mapped", "unmapped", None]


@pytest.mark.parametrize(
    "backend, default_scope, mappings, admitted",
    [
        (NATIVE, None, {}, SCOPES),
        (NATIVE, uuid.uuid4(), {"other": MAPPED}, SCOPES),
        (OTHER, None, {}, []),
        (OTHER, None, {"mapped": MAPPED}, ["mapped"]),
        (OTHER, uuid.uuid4(), {}, [None]),
        (OTHER, uuid.uuid4(), {"mapped": MAPPED}, ["mapped", None]),
    ],
    ids=["native", "native ignores scopes", "no scope at all", "mapped only", "default scope",
         "default scope and mapping"],
)
async def test_scope_rule(session, backend, default_scope, mappings, admitted):
    source_id = await make_source(session, backend=backend, default_scope=default_scope, mappings=mappings)
    ids = await add_items(session, source_id, *({"scopeIdentifier": scope} for scope in SCOPES))
    by_id = dict(zip(ids, SCOPES))
    chosen = [await next_id(session, source_id, offset) for offset in range(len(SCOPES))]
    assert sorted((by_id[item] for item in chosen if item), key=str) == sorted(admitted, key=str)


@pytest.mark.parametrize(
    "subs, admitted",
    [(None, [None, "alice", "bob"]), ([], [None]), (["alice"], [None, "alice"])],
    ids=["owners not considered", "no credentials", "one identity"],
)
async def test_owner_rule(session, subs, admitted):
    source_id = await make_source(session)
    owners = [None, "alice", "bob"]
    ids = await add_items(session, source_id, *({"owner": owner} for owner in owners))
    by_id = dict(zip(ids, owners))
    chosen = [await next_id(session, source_id, offset, subs) for offset in range(3)]
    assert sorted((by_id[item] for item in chosen if item), key=str) == sorted(admitted, key=str)


async def test_a_missing_source_raises_even_with_items_under_its_id(session):
    await add_items(session, 8, {})
    with pytest.raises(SyncSourceNotFoundError) as info:
        await crud_parcelings.read_next_sync_item(session, 8, 0)
    assert info.value.args == (8,)


async def test_the_record_carries_the_sync_record(session):
    source_id = await make_source(session)
    await add_items(session, source_id, {"sync_record": {"log": ["x"]}})
    item = await crud_parcelings.read_next_sync_item(session, source_id, 0)
    assert item.sync_record == {"log": ["x"]}


@pytest.mark.parametrize(
    "attempts, age, found",
    [(0, timedelta(0), True), (2, 2 * HOUR, True), (2, MINUTE, False)],
    ids=["fresh item", "retried item due", "nothing due"],
)
async def test_at_most_three_statements_and_the_item_keeps_its_scope(session, statements, attempts, age, found):
    source_id = await make_source(session, backend=OTHER, mappings={"mapped": MAPPED, "other": uuid.uuid4()})
    (item_id,) = await add_items(session, source_id, {"scopeIdentifier": "mapped", "attempts": attempts})
    await backdate(session, [item_id], age)  # commits: what the session held is expired
    statements.clear()
    item = await crud_parcelings.read_next_sync_item(session, source_id, 0)
    assert len(statements.sent) <= 3
    if found:
        assert (item.id, item.scopeUUID, item.sync_source.id) == (item_id, MAPPED, source_id)
    else:
        assert item is None
