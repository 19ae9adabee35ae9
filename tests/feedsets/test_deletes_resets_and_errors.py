"""Deleting sources, resetting their items, and the sources' error records."""

import sqlite3
import uuid

import pytest
from sqlalchemy import func, select, text
from sqlalchemy.exc import IntegrityError

import tavelo_sync_agent.db as db
from feedsets_support import NATIVE, add_items, counters, item, item_states, plain_statistics, unloaded
from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.exceptions.CRUD.feedsets import (
    SyncSourceErrorRecordNotFoundError,
    SyncSourceNotFoundError,
)
from tavelo_sync_agent.models.feedsets import SyncSourceErrors, SyncSourceScopeMapping
from tavelo_sync_agent.models.parcelings import Parcelings


@pytest.fixture
async def sources(session):
    """Two sources, each with items, error records and a scope mapping."""
    made = []
    for name in ("first", "second"):
        source = await crud_feedsets.create_sync_source(session, name, NATIVE, {})
        await add_items(session, source.id, [item(f"{name}/a", "x"), item(f"{name}/b", "y", attempts=1)])
        await crud_feedsets.add_sync_source_error(session, source.id, 1, ValueError(name))
        session.add(SyncSourceScopeMapping(sync_source_id=source.id, scope_identifier="x", scope_uuid=uuid.uuid4()))
        await session.commit()
        made.append(source)
    return made


async def owned_rows(session, source_id):
    counts = []
    for model in (Parcelings, SyncSourceErrors, SyncSourceScopeMapping):
        query = select(func.count()).select_from(model).where(model.sync_source_id == source_id)
        counts.append(await session.scalar(query))
    return counts


# ---- delete ----

async def test_delete_removes_the_source_and_what_it_owns_only(session, sources):
    first, second = sources
    assert await crud_feedsets.delete_sync_source(session, first.id) is None
    with pytest.raises(SyncSourceNotFoundError):
        await crud_feedsets.read_sync_source(session, first.id)
    assert await owned_rows(session, first.id) == [0, 0, 0]
    assert await owned_rows(session, second.id) == [2, 1, 1]
    assert await session.scalar(text("SELECT count(*) FROM parcelings_fts")) == 2


async def test_delete_of_a_source_that_owns_nothing(session):
    source = await crud_feedsets.create_sync_source(session, "bare", NATIVE, {})
    await crud_feedsets.delete_sync_source(session, source.id)
    assert await crud_feedsets.list_feedsets(session) == []


async def test_delete_of_an_unknown_source(session, sources):
    with pytest.raises(SyncSourceNotFoundError) as info:
        await crud_feedsets.delete_sync_source(session, 99)
    assert info.value.source_id == 99
    assert [await owned_rows(session, s.id) for s in sources] == [[2, 1, 1], [2, 1, 1]]


async def test_a_delete_whose_last_step_fails_deletes_nothing(session, sources):
    first, _ = sources
    database = db.DATABASE_URL.split(":///")[-1]
    with sqlite3.connect(database) as connection:
        connection.execute("CREATE TRIGGER refuse BEFORE DELETE ON feedsets BEGIN SELECT RAISE(ABORT, 'refused'); END")
    with pytest.raises(IntegrityError, match="refused"):
        await crud_feedsets.delete_sync_source(session, first.id)
    await session.rollback()  # as the caller's session scope does
    assert await owned_rows(session, first.id) == [2, 1, 1]
    assert (await crud_feedsets.read_sync_source(session, first.id)).name == "first"


# ---- reset ----

FIVE_ITEMS = [item("s1", synchronized=True, attempts=1), item("s2", synchronized=True),
              item("failed", attempts=3), item("w1"), item("w2")]


@pytest.mark.parametrize("include_successful, reset, states", [
    (False, 1, {"s1": (True, 1), "s2": (True, 0), "failed": (False, 0), "w1": (False, 0), "w2": (False, 0)}),
    (True, 5, {name: (False, 0) for name in ("s1", "s2", "failed", "w1", "w2")}),
    ("", 1, None),  # taken by its truth value
])
async def test_reset(session, include_successful, reset, states):
    source = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    other = await crud_feedsets.create_sync_source(session, "other", NATIVE, {})
    await add_items(session, source.id, FIVE_ITEMS)
    await add_items(session, other.id, [item("o", attempts=2)])
    assert await crud_feedsets.reset_parcelings(session, source.id, include_successful) == reset
    if states:
        assert await item_states(session, source.id) == states
    recounted = await crud_feedsets.read_sync_source(session, source.id)
    assert counters(recounted) == await plain_statistics(session, source.id)
    assert recounted.items_failed == 0
    assert await item_states(session, other.id) == {"o": (False, 2)}


async def test_reset_without_failed_items_still_recounts(session):
    source = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    await add_items(session, source.id, [item("w"), item("s", synchronized=True)])
    assert await crud_feedsets.reset_parcelings(session, source.id) == 0
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (2, 1, 0, 0)


async def test_reset_of_an_unknown_source(session, monkeypatch):
    async def no_recount(*args, **kwargs):
        raise AssertionError("recounted")

    monkeypatch.setattr(crud_feedsets, "update_sync_source", no_recount)
    with pytest.raises(SyncSourceNotFoundError) as info:
        await crud_feedsets.reset_parcelings(session, 12)
    assert (info.value.source_id, info.value.source_name) == (12, None)


async def test_the_recounts_go_through_the_store_instance(session, monkeypatch):
    source = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    calls = []

    async def recorded(*args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(crud_feedsets, "update_sync_source", recorded)
    await crud_feedsets.reset_parcelings(session, source.id)
    assert calls == [((session, source.id), {"update_statistics": True})]


# ---- error records ----

async def test_a_stored_error_record(session):
    assert await crud_feedsets.add_sync_source_error(session, 77, 3, RuntimeError()) is None
    (record,) = await crud_feedsets.read_sync_source_errors(session, 77)
    assert (record.sync_source_id, record.sync_iteration, record.log_exception) == (77, 3, "RuntimeError()")
    assert (record.log_context, record.log_traceback, record.viewed) == (None, None, False)


@pytest.mark.parametrize("error, representation", [
    (ValueError("boom"), "ValueError('boom')"),
    (RuntimeError(), "RuntimeError()"),
    (KeyError("k", 2), "KeyError('k', 2)"),
])
async def test_the_exception_is_stored_as_its_representation(session, error, representation):
    await crud_feedsets.add_sync_source_error(session, 1, 1, error, log_context="ctx", log_traceback="tb")
    (record,) = await crud_feedsets.read_sync_source_errors(session, 1)
    assert (record.log_exception, record.log_context, record.log_traceback) == (representation, "ctx", "tb")


@pytest.fixture
async def many_errors(session):
    """250 records of source 1 (every third one viewed), and one of source 2."""
    session.add_all(SyncSourceErrors(sync_source_id=1, sync_iteration=n, log_exception="E()", viewed=n % 3 == 0)
                    for n in range(250))
    session.add(SyncSourceErrors(sync_source_id=2, sync_iteration=0, log_exception="E()"))
    await session.commit()


@pytest.mark.parametrize("arguments, iterations", [
    ({}, list(range(249, 149, -1))),
    ({"skip": 100}, list(range(149, 49, -1))),
    ({"skip": 240, "limit": 50}, list(range(9, -1, -1))),
    ({"limit": 0}, []),
    ({"viewed": True, "limit": 3}, [249, 246, 243]),
    ({"viewed": False, "limit": 3}, [248, 247, 245]),
    ({"skip": 500}, []),
])
async def test_reading_error_records(session, many_errors, arguments, iterations):
    records = await crud_feedsets.read_sync_source_errors(session, 1, **arguments)
    assert [record.sync_iteration for record in records] == iterations


async def test_reading_the_records_of_an_unknown_source(session, many_errors):
    assert await crud_feedsets.read_sync_source_errors(session, 3) == []


@pytest.mark.parametrize("argument", ["skip", "limit"])
async def test_negative_paging_is_refused(session, many_errors, argument):
    with pytest.raises(ValueError, match=argument):
        await crud_feedsets.read_sync_source_errors(session, 1, **{argument: -1})


async def test_set_viewed(session, many_errors):
    (newest,) = await crud_feedsets.read_sync_source_errors(session, 2)
    viewed = await crud_feedsets.set_sync_source_error_viewed(session, newest.id, True)
    assert viewed.viewed is True and unloaded(viewed) == []
    unviewed = await crud_feedsets.set_sync_source_error_viewed(session, newest.id, 0)
    assert unviewed.viewed is False and unloaded(unviewed) == []
    with pytest.raises(SyncSourceErrorRecordNotFoundError) as info:
        await crud_feedsets.set_sync_source_error_viewed(session, 10_000, True)
    assert info.value.error_id == 10_000


async def test_mark_all_viewed(session):
    for n in range(5):
        await crud_feedsets.add_sync_source_error(session, 1, n, ValueError(n))
    newest = [record.id for record in await crud_feedsets.read_sync_source_errors(session, 1, limit=2)]
    for error_id in newest:  # each commit expires the rows read before it
        await crud_feedsets.set_sync_source_error_viewed(session, error_id, True)
    await crud_feedsets.add_sync_source_error(session, 2, 0, ValueError())
    assert await crud_feedsets.mark_all_sync_source_errors_viewed(session, 1) == 3
    assert await crud_feedsets.mark_all_sync_source_errors_viewed(session, 1) == 0
    assert await crud_feedsets.mark_all_sync_source_errors_viewed(session, 9) == 0
    assert [r.viewed for r in await crud_feedsets.read_sync_source_errors(session, 2)] == [False]
