"""Queueing discovered datasets and recording the outcome of attempts."""

import uuid
from datetime import timedelta

import pytest
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError

from parcelings_support import add_items, backdate, make_source, stored_items, utcnow
from tavelo_sync_agent.crud.parcelings import crud_parcelings
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceNotFoundError
from tavelo_sync_agent.exceptions.CRUD.parcelings import SyncItemNotFoundError
from tavelo_sync_agent.models import Parcelings
from tavelo_sync_agent.schemas import SyncItemCreate


def report(identifier, priority=1.0, **fields):
    return SyncItemCreate(dataIdentifier=identifier, syncPriority=priority, **fields)


@pytest.fixture
async def source_id(session):
    return await make_source(session)


def state(row):
    return (row.dataIdentifier, row.syncPriority, row.scopeIdentifier, row.owner, row.synchronized, row.attempts)


# ---- queueing ----


async def test_an_empty_batch_sends_nothing(session, statements, source_id):
    statements.clear()
    assert await crud_parcelings.create_parcelings(session, source_id, []) is None
    assert (statements.sent, statements.commits) == ([], 0)


@pytest.mark.parametrize("count, lookups", [(10000, [10000]), (10001, [10000, 1])])
async def test_identifiers_are_looked_up_in_batches_of_ten_thousand(session, statements, source_id, count, lookups):
    statements.clear()
    await crud_parcelings.create_parcelings(session, source_id, [report(f"d{i}") for i in range(count)])
    selects = [params for sql, params in statements.of("SELECT") if '"dataIdentifier" IN' in sql]
    assert [len(params) - 1 for params in selects] == lookups  # the source id is bound too
    assert len(await stored_items(session, source_id)) == count


@pytest.mark.parametrize(
    "known, reported, inserts, updates",
    [
        ([], ["a", "b"], 1, 0),
        (["a", "b"], ["a", "b"], 0, 1),
        (["a"], ["a", "b"], 1, 1),
    ],
    ids=["new only", "known only", "mixed"],
)
async def test_one_bulk_statement_per_kind_and_one_commit(session, statements, source_id, known, reported, inserts, updates):
    await add_items(session, source_id, *({"dataIdentifier": identifier} for identifier in known))
    statements.clear()
    await crud_parcelings.create_parcelings(session, source_id, [report(identifier) for identifier in reported])
    assert len(statements.of("INSERT")) == inserts
    assert len(statements.of("UPDATE")) == updates
    assert statements.commits == 1


async def test_new_rows_take_the_reported_values_and_start_fresh(session, source_id):
    given = uuid.uuid4()
    before = utcnow()
    await crud_parcelings.create_parcelings(session, source_id, [
        report("a", 2.0, datasetUUID=given, scopeIdentifier="s", owner="u"),
        report("b"),
        report("c"),
    ])
    a, b, c = await stored_items(session, source_id)
    assert state(a) == ("a", 2.0, "s", "u", False, 0)
    assert (a.hasPriority, a.sync_record, a.datasetUUID) == (False, None, given)
    assert len({b.datasetUUID, c.datasetUUID, given}) == 3
    assert all(row.last_update >= before.replace(microsecond=before.microsecond // 1000 * 1000) for row in (a, b, c))


async def test_a_known_dataset_is_queued_again_keeping_its_identity(session, source_id):
    kept = uuid.uuid4()
    (item_id,) = await add_items(session, source_id, {
        "dataIdentifier": "a", "datasetUUID": kept, "hasPriority": True, "sync_record": {"ok": True},
        "scopeIdentifier": "old", "owner": "old-owner", "synchronized": True, "attempts": 3, "syncPriority": 1.0,
    })
    await backdate(session, [item_id], timedelta(days=3))
    before = utcnow() - timedelta(seconds=1)
    await crud_parcelings.create_parcelings(session, source_id, [report("a", 7.0, datasetUUID=uuid.uuid4())])
    (row,) = await stored_items(session, source_id)
    # A report without scope identifier or owner clears them.
    assert state(row) == ("a", 7.0, None, None, False, 0)
    assert (row.id, row.datasetUUID, row.hasPriority, row.sync_record) == (item_id, kept, True, {"ok": True})
    assert row.last_update > before


async def test_the_same_identifier_under_another_source_is_a_new_row(session, source_id):
    other = await make_source(session, name="other")
    await add_items(session, other, {"dataIdentifier": "a"})
    await crud_parcelings.create_parcelings(session, source_id, [report("a")])
    assert [row.dataIdentifier for row in await stored_items(session, source_id)] == ["a"]
    assert len(await stored_items(session, other)) == 1


@pytest.mark.parametrize("known", [False, True], ids=["new", "known"])
@pytest.mark.parametrize("gap", [1, 10000], ids=["adjacent", "10000 apart"])
async def test_one_identifier_twice_in_a_batch_keeps_one_row_with_the_later_values(session, source_id, known, gap):
    if known:
        await add_items(session, source_id, {"dataIdentifier": "twice", "attempts": 2})
    later_uuid = uuid.uuid4()
    batch = [report("twice", 1.0, owner="first", datasetUUID=uuid.uuid4())]
    batch += [report(f"filler{i}") for i in range(gap - 1)]
    batch += [report("twice", 9.0, owner="second", scopeIdentifier="s", datasetUUID=later_uuid)]
    await crud_parcelings.create_parcelings(session, source_id, batch)

    rows = [row for row in await stored_items(session, source_id) if row.dataIdentifier == "twice"]
    assert [state(row) for row in rows] == [("twice", 9.0, "s", "second", False, 0)]
    assert (rows[0].datasetUUID == later_uuid) is not known
    assert len(await stored_items(session, source_id)) == gap


async def test_a_batch_for_a_missing_source_raises_and_stores_nothing(session, statements):
    statements.clear()
    with pytest.raises(SyncSourceNotFoundError) as info:
        await crud_parcelings.create_parcelings(session, 5, [report("a")])
    assert info.value.args == (5,)
    assert statements.of("INSERT") == [] and statements.commits == 0
    assert await stored_items(session) == []


class NoPriority:
    dataIdentifier, datasetUUID, scopeIdentifier, owner = "late", None, None, None


async def failing_update_trigger(session):
    await session.execute(text(
        "CREATE TRIGGER fail_requeue BEFORE UPDATE OF \"syncPriority\" ON parcelings "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"))
    await session.commit()


@pytest.mark.parametrize(
    "prepare, batch, error",
    [
        (None, [report("new"), NoPriority()], AttributeError),
        (failing_update_trigger, [report("new"), report("known")], IntegrityError),
    ],
    ids=["entry without attributes", "failing update"],
)
async def test_a_failing_batch_leaves_nothing_for_a_later_commit(session, source_id, prepare, batch, error):
    await add_items(session, source_id, {"dataIdentifier": "known", "attempts": 2})
    if prepare:
        await prepare(session)
    with pytest.raises(error):
        await crud_parcelings.create_parcelings(session, source_id, batch)
    # The caller's session goes on and commits its own work (the runner stores an error record).
    await session.commit()
    assert [state(row) for row in await stored_items(session, source_id)] == [("known", 0.0, None, None, False, 2)]


# ---- updates ----


@pytest.fixture
async def item(session, source_id):
    (item_id,) = await add_items(session, source_id, {
        "dataIdentifier": "a", "syncPriority": 3.0, "hasPriority": True, "attempts": 2,
        "sync_record": {"old": 1}, "synchronized": False,
    })
    return item_id


FIELDS = ["datasetUUID", "syncPriority", "hasPriority", "attempts", "sync_record", "synchronized"]
NEW_UUID = uuid.uuid4()


@pytest.mark.parametrize(
    "arguments, changed",
    [
        ({}, {}),
        ({"attempts": 0}, {"attempts": 0}),
        ({"has_priority": False, "sync_priority": 0.0}, {"hasPriority": False, "syncPriority": 0.0}),
        ({"sync_record": {}}, {"sync_record": {}}),
        ({"synchronized": True, "sync_record": {"tasks": []}}, {"synchronized": True, "sync_record": {"tasks": []}}),
        ({"dataset_uuid": NEW_UUID, "attempts": 3}, {"datasetUUID": NEW_UUID, "attempts": 3}),
    ],
)
async def test_update_writes_every_argument_but_none(session, statements, item, arguments, changed):
    before = {field: getattr(row, field) for row in await stored_items(session) for field in FIELDS}
    await backdate(session, [item], timedelta(days=1))
    statements.clear()
    record = await crud_parcelings.update_sync_item(session, item, **arguments)

    assert len(statements.of("UPDATE")) == 1 and statements.commits == 1
    expected = {**before, **changed}
    assert {field: getattr(record, field) for field in FIELDS} == expected
    (row,) = await stored_items(session)
    assert {field: getattr(row, field) for field in FIELDS} == expected
    # The table renews the stamp, also when nothing else is assigned; the record shows it.
    assert record.last_update == row.last_update > utcnow() - timedelta(minutes=1)


async def test_update_of_a_missing_item_raises_before_writing(session, statements):
    statements.clear()
    with pytest.raises(SyncItemNotFoundError) as info:
        await crud_parcelings.update_sync_item(session, 77, attempts=1)
    assert info.value.args == (77,)
    assert statements.of("UPDATE") == [] and statements.commits == 0


async def test_update_by_record_uses_only_its_id_and_goes_through_the_instance(session, item, monkeypatch):
    record = await crud_parcelings.read_sync_item(session, item)
    stale = record.model_copy(update={"syncPriority": 99.0, "owner": "someone"})
    calls = []
    original = crud_parcelings.update_sync_item

    async def spy(*args, **kwargs):
        calls.append((args[1:], kwargs))
        return await original(*args, **kwargs)

    monkeypatch.setattr(crud_parcelings, "update_sync_item", spy)
    result = await crud_parcelings.update_sync_item_instance(session, stale, dataset_uuid=NEW_UUID)
    assert calls == [((item,), {"dataset_uuid": NEW_UUID, "sync_priority": None, "has_priority": None,
                                "attempts": None, "sync_record": None, "synchronized": None})]
    assert (result.datasetUUID, result.syncPriority, result.owner) == (NEW_UUID, 3.0, None)
    assert stale.datasetUUID == record.datasetUUID  # the record passed in is not changed
