"""Scope mappings, unmapped scope identifiers and automatic mapping."""

import sqlite3
import uuid

import pytest
from sqlalchemy import update
from sqlalchemy.exc import IntegrityError

import tavelo_client.remote.endpoints.scope as scopes
import tavelo_sync_agent.db as db
from feedsets_support import NATIVE, add_items, counters, item, item_states, plain_statistics, unloaded
from tavelo_client.remote.errors import PlatformUnreachable
from tavelo_client.remote.errors.scopes import ScopeNotFound
from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.exceptions.CRUD.feedsets import (
    SyncSourceNotFoundError,
    SyncSourceScopeMappingAlreadyExistsError,
    SyncSourceScopeMappingInvalidScopeError,
    SyncSourceScopeMappingNotFoundError,
)
from tavelo_sync_agent.models.feedsets import Feedsets, SyncSourceScopeMapping


@pytest.fixture
async def source(session):
    source = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    await add_items(session, source.id, [
        item("x-done", "x", synchronized=True, attempts=1), item("x-failed", "x", attempts=2),
        item("y-failed", "y", attempts=2), item("plain-failed", None, attempts=2)])
    return source


@pytest.fixture
async def other(session):
    other = await crud_feedsets.create_sync_source(session, "other", NATIVE, {})
    await add_items(session, other.id, [item("other-x", "x", attempts=5)])
    return other


def stored_mappings():
    with sqlite3.connect(db.DATABASE_URL.split(":///")[-1]) as connection:
        return connection.execute(
            "SELECT sync_source_id, scope_identifier, scope_uuid FROM sync_source_scope_mapping ORDER BY id").fetchall()


def calls():
    return [endpoint for endpoint, _ in scopes.scope_calls()]


# ---- create, update, delete ----

async def test_create_maps_and_requeues_the_identifiers_items(session, source, other):
    scope = scopes.add_scope("lab").uuid
    mapping = await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    assert isinstance(mapping, SyncSourceScopeMapping)
    assert (mapping.sync_source_id, mapping.scope_identifier, mapping.scope_uuid) == (source.id, "x", scope)
    assert unloaded(mapping) == [] and mapping.sync_source.name == "source"
    assert await item_states(session, source.id) == {
        "x-done": (False, 0), "x-failed": (False, 0), "y-failed": (False, 2), "plain-failed": (False, 2)}
    assert await item_states(session, other.id) == {"other-x": (False, 5)}
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (0, 0, 0, 0)  # not asked to recount
    assert scopes.scope_calls() == [("scope_read", (scope,))]


async def test_create_with_update_statistics_recounts(session, source):
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", scope, update_statistics=True)
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (4, 0, 2, 1)


async def test_create_for_an_identifier_no_item_carries(session, source):
    scope = scopes.add_scope("lab").uuid
    before = await item_states(session, source.id)
    await crud_feedsets.create_scope_mapping(session, source.id, "nobody", scope)
    assert await item_states(session, source.id) == before
    assert stored_mappings() == [(source.id, "nobody", scope.hex)]


async def test_a_duplicate_mapping_undoes_only_its_own_insert(session, source):
    first, second = scopes.add_scope("first").uuid, scopes.add_scope("second").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", first)
    await add_items(session, source.id, [item("x-new", "x", synchronized=True)])
    # The caller's own uncommitted work: an executed statement and a pending row.
    await session.execute(update(Feedsets).where(Feedsets.id == source.id).values(owner="caller"))
    session.add(Feedsets(name="pending", backend=NATIVE, config_data={}))

    with pytest.raises(SyncSourceScopeMappingAlreadyExistsError) as info:
        await crud_feedsets.create_scope_mapping(session, source.id, "x", second, update_statistics=True)
    assert info.value.args == (source.id, "x")
    assert info.value.__cause__ is None and isinstance(info.value.__context__, IntegrityError)
    assert stored_mappings() == [(source.id, "x", first.hex)]
    assert (await item_states(session, source.id))["x-new"] == (True, 0)

    await session.commit()  # the caller's work is still there, and committable
    assert [(s.name, s.owner) for s in await crud_feedsets.list_feedsets(session)] == [
        ("source", "caller"), ("pending", None)]


async def test_a_duplicate_mapping_without_pending_work_leaves_no_write_lock(session, source):
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    with pytest.raises(SyncSourceScopeMappingAlreadyExistsError) as info:
        await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    assert isinstance(info.value.__context__, IntegrityError)
    # The session stays open, as a caller that caught the error keeps it; another writer gets through.
    with sqlite3.connect(db.DATABASE_URL.split(":///")[-1], timeout=0.5) as other_writer:
        other_writer.execute("UPDATE feedsets SET owner = 'other writer'")
    assert not session.in_transaction()
    assert stored_mappings() == [(source.id, "x", scope.hex)]


async def test_a_duplicate_mapping_keeps_a_write_the_caller_already_ran(session, source):
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    await session.execute(update(Feedsets).where(Feedsets.id == source.id).values(owner="caller"))
    with pytest.raises(SyncSourceScopeMappingAlreadyExistsError):
        await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    await session.commit()
    assert [s.owner for s in await crud_feedsets.list_feedsets(session)] == ["caller"]


class SilentDriverConnection:
    """A driver connection that says nothing of its transactions, as drivers of other
    databases do (no `in_transaction`)."""

    def __init__(self, connection):
        self._connection = connection

    def __getattr__(self, name):
        if name == "in_transaction":
            raise AttributeError(name)
        return getattr(self._connection, name)


@pytest.fixture
def silent_driver(monkeypatch):
    from sqlalchemy.dialects.sqlite.aiosqlite import SQLiteDialect_aiosqlite

    real = SQLiteDialect_aiosqlite.get_driver_connection
    monkeypatch.setattr(SQLiteDialect_aiosqlite, "get_driver_connection",
                        lambda self, connection: SilentDriverConnection(real(self, connection)))


async def callers_write(session, source):
    await session.execute(update(Feedsets).where(Feedsets.id == source.id).values(owner="caller"))


async def callers_pending_row(session, source):
    session.add(Feedsets(name="pending", backend=NATIVE, config_data={}))


async def nothing_of_the_callers(session, source):
    pass


@pytest.mark.parametrize("callers_work, sources", [
    (nothing_of_the_callers, [("source", None)]),
    (callers_write, [("source", "caller")]),
    (callers_pending_row, [("source", None), ("pending", None)]),
])
async def test_a_duplicate_mapping_on_a_driver_that_keeps_its_transaction_state_to_itself(
        session, source, silent_driver, callers_work, sources):
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    await callers_work(session, source)

    with pytest.raises(SyncSourceScopeMappingAlreadyExistsError) as info:
        await crud_feedsets.create_scope_mapping(session, source.id, "x", scopes.add_scope("other").uuid)
    assert isinstance(info.value.__context__, IntegrityError)

    await session.commit()
    assert [(s.name, s.owner) for s in await crud_feedsets.list_feedsets(session)] == sources
    assert stored_mappings() == [(source.id, "x", scope.hex)]


async def test_an_integrity_error_of_the_callers_own_rows_is_no_duplicate_mapping(session, source):
    scope = scopes.add_scope("lab").uuid
    session.add(Feedsets(name="source", backend=NATIVE, config_data={}))  # breaks the unique name
    with pytest.raises(IntegrityError):
        await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    await session.rollback()
    assert stored_mappings() == []


async def test_create_with_a_scope_the_platform_does_not_know(session, source):
    unknown = uuid.uuid4()
    with pytest.raises(SyncSourceScopeMappingInvalidScopeError) as info:
        await crud_feedsets.create_scope_mapping(session, source.id, "x", unknown)
    assert info.value.args == (str(unknown),)
    assert info.value.__cause__ is None and isinstance(info.value.__context__, ScopeNotFound)
    assert stored_mappings() == [] and not session.new


async def test_a_connection_error_of_the_scope_check_writes_nothing(session, source):
    scopes.fail_scope_calls()
    with pytest.raises(PlatformUnreachable):
        await crud_feedsets.create_scope_mapping(session, source.id, "x", uuid.uuid4())
    assert stored_mappings() == [] and not session.new


@pytest.mark.parametrize("identifier", [None, b"x", 5])
async def test_an_identifier_that_is_not_text_is_refused(session, source, identifier):
    with pytest.raises(TypeError, match="must be str"):
        await crud_feedsets.create_scope_mapping(session, source.id, identifier, scopes.add_scope("lab").uuid)
    assert stored_mappings() == [] and calls() == []


@pytest.mark.parametrize("method, arguments", [
    ("create_scope_mapping", ("x", uuid.uuid4())),
    ("update_scope_mapping", ("x", uuid.uuid4())),
    ("delete_scope_mapping", ("x",)),
])
async def test_an_unknown_source_is_reported_before_the_scope_check(session, method, arguments):
    with pytest.raises(SyncSourceNotFoundError) as info:
        await getattr(crud_feedsets, method)(session, 5, *arguments)
    assert info.value.source_id == 5 and calls() == [] and stored_mappings() == []


@pytest.mark.parametrize("method, arguments", [
    ("update_scope_mapping", ("x", uuid.uuid4())),  # an unknown UUID too: the pair is looked up first
    ("delete_scope_mapping", ("x",)),
])
async def test_a_pair_without_a_mapping(session, source, method, arguments):
    with pytest.raises(SyncSourceScopeMappingNotFoundError) as info:
        await getattr(crud_feedsets, method)(session, source.id, *arguments)
    assert info.value.args == (source.id, "x") and calls() == []


async def test_update_requeues_also_with_the_same_uuid(session, source):
    scope, later = scopes.add_scope("lab").uuid, scopes.add_scope("later").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", scope)
    await add_items(session, source.id, [item("x-new", "x", synchronized=True, attempts=1)])
    same = await crud_feedsets.update_scope_mapping(session, source.id, "x", scope)
    assert same.scope_uuid == scope and (await item_states(session, source.id))["x-new"] == (False, 0)
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (0, 0, 0, 0)

    changed = await crud_feedsets.update_scope_mapping(session, source.id, "x", later, update_statistics=True)
    assert unloaded(changed) == [] and changed.sync_source.id == source.id
    assert (changed.scope_identifier, changed.scope_uuid) == ("x", later)
    assert stored_mappings() == [(source.id, "x", later.hex)]
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (5, 0, 2, 1)

    with pytest.raises(SyncSourceScopeMappingInvalidScopeError):
        await crud_feedsets.update_scope_mapping(session, source.id, "x", uuid.uuid4())


async def test_delete_leaves_the_items_and_recounts(session, source):
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "x", scope, update_statistics=True)
    await add_items(session, source.id, [item("x-late", "x", synchronized=True)])
    before = await item_states(session, source.id)
    assert await crud_feedsets.delete_scope_mapping(session, source.id, "x") is None
    assert await item_states(session, source.id) == before and stored_mappings() == []
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (5, 1, 2, 4)


# ---- unmapped identifiers ----

async def test_unmapped_identifiers(session, source, other):
    await add_items(session, source.id, [item("blank", ""), item("x-again", "x"), item("upper", "X")])
    session.add(SyncSourceScopeMapping(sync_source_id=other.id, scope_identifier="x", scope_uuid=uuid.uuid4()))
    await session.commit()
    assert sorted(await crud_feedsets.get_unmapped_scope_identifiers(session, source.id)) == ["", "X", "x", "y"]
    assert await crud_feedsets.get_unmapped_scope_identifiers(session, other.id) == []
    # Without a source, a mapping of any source counts.
    assert sorted(await crud_feedsets.get_unmapped_scope_identifiers(session)) == ["", "X", "y"]
    assert await crud_feedsets.get_unmapped_scope_identifiers(session, 0) == []  # 0 filters too


# ---- automatic mapping ----

@pytest.fixture
def recounts(monkeypatch):
    """The recounts the store asks of itself, counted on the way through."""
    made = []
    recount = crud_feedsets.update_sync_source

    async def counting(*args, **kwargs):
        made.append((args[1:], kwargs))
        return await recount(*args, **kwargs)

    monkeypatch.setattr(crud_feedsets, "update_sync_source", counting)
    return made


async def test_nothing_unmapped_makes_no_scope_call_and_no_recount(session, source, recounts):
    for identifier in ("x", "y"):
        session.add(SyncSourceScopeMapping(sync_source_id=source.id, scope_identifier=identifier,
                                           scope_uuid=uuid.uuid4()))
    await session.commit()
    assert await crud_feedsets.autoassign_scope_mappings(session, source.id) == 0
    assert calls() == [] and recounts == []


async def test_automatic_mapping_by_name(session, recounts):
    source = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    await add_items(session, source.id, [
        item("a", "ÄRZTE", synchronized=True), item("b", "ärzte", attempts=2),  # Unicode case: one scope
        item("c", "Shared"), item("d", " lab"), item("e", "nowhere"), item("f", None)])
    arzte = scopes.add_scope("Ärzte").uuid
    scopes.add_scope("shared")
    scopes.add_scope("SHARED")  # two scopes share the name: not mapped
    scopes.add_scope("lab")  # no trimming: " lab" does not match

    assert await crud_feedsets.autoassign_scope_mappings(session, source.id) == 2
    assert sorted(stored_mappings()) == [(source.id, "ÄRZTE", arzte.hex), (source.id, "ärzte", arzte.hex)]
    assert calls() == ["scope_list", "scope_read", "scope_read"]
    assert recounts == [((source.id,), {"update_statistics": True})]
    states = await item_states(session, source.id)
    assert (states["a"], states["b"]) == ((False, 0), (False, 0))
    record = await crud_feedsets.read_sync_source(session, source.id)
    assert counters(record) == (6, 0, 0, 3) == await plain_statistics(session, source.id)


async def test_unmapped_identifiers_that_match_no_scope_still_recount(session, source, recounts):
    assert await crud_feedsets.autoassign_scope_mappings(session, source.id) == 0
    assert calls() == ["scope_list"] and len(recounts) == 1


async def test_automatic_mapping_failures(session, source):
    with pytest.raises(SyncSourceNotFoundError):
        await crud_feedsets.autoassign_scope_mappings(session, 99)
    assert calls() == []
    scopes.fail_scope_calls()
    with pytest.raises(PlatformUnreachable):
        await crud_feedsets.autoassign_scope_mappings(session, source.id)
    assert stored_mappings() == []
