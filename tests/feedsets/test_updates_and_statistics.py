"""Updating sync sources, setting their owner, and the statistics recount."""

import sqlite3
import uuid

import pytest

import tavelo_client.remote.endpoints.scope as scopes
import tavelo_sync_agent.db as db
from feedsets_support import (
    NATIVE, RECORDING, add_items, counters, item, item_states, plain_statistics,
)
from tavelo_client.remote.errors import PlatformUnreachable
from tavelo_client.remote.errors.scopes import ScopeNotFound
from tavelo_sync_agent.crud.feedsets import crud_feedsets
from tavelo_sync_agent.exceptions.CRUD.feedsets import (
    SyncSourceConfigDataValidationError,
    SyncSourceInvalidDefaultScopeError,
    SyncSourceNameAlreadyExistsError,
    SyncSourceNotFoundError,
)
from tavelo_sync_agent.models.enums import SyncSourceStatus
from tavelo_sync_agent.models.feedsets import Feedsets, SyncSourceScopeMapping



@pytest.fixture
def seen():
    """What the recording backend's validate saw, cleared for the test."""
    import importlib

    module = importlib.import_module(RECORDING)
    module.SEEN.clear()
    return module.SEEN


@pytest.fixture
async def source(session):
    return await crud_feedsets.create_sync_source(session, "source", RECORDING, {"tag": "kept"},
                                                  autoassign_scope_mapping=True)


def stored(sql: str, *args):
    """Reads the database file from another connection: only what was committed."""
    with sqlite3.connect(db.DATABASE_URL.split(":///")[-1]) as connection:
        return connection.execute(sql, args).fetchall()


@pytest.fixture
def statements(session):
    """The SQL statements sent to the database from here on."""
    from sqlalchemy import event

    sent = []

    def record(conn, cursor, statement, parameters, context, executemany):
        sent.append(statement)

    event.listen(db.ENGINE.sync_engine, "before_cursor_execute", record)
    yield sent
    event.remove(db.ENGINE.sync_engine, "before_cursor_execute", record)


# ---- partial updates ----

# Each case: the arguments, then the fields they must leave changed. Every falsy value
# but None is applied.
UPDATES = [
    ("name", dict(name="renamed"), dict(name="renamed")),
    ("empty name", dict(name=""), dict(name="")),
    ("owner", dict(owner="user-2"), dict(owner="user-2")),
    ("status member", dict(status=SyncSourceStatus.ERROR), dict(status=SyncSourceStatus.ERROR)),
    ("status as its value", dict(status="SCANNING"), dict(status=SyncSourceStatus.SCANNING)),
    ("flag false", dict(autoassign_scope_mapping=False), dict(autoassign_scope_mapping=False)),
    ("one key", dict(config_data={"level": 4}), dict(config_data={"level": 4, "tag": "kept"})),
    ("empty configuration", dict(config_data={}), dict(config_data={"level": 1, "tag": "kept"})),
    ("nothing", dict(), dict()),
]


@pytest.mark.parametrize("arguments, changed", [case[1:] for case in UPDATES], ids=[case[0] for case in UPDATES])
async def test_partial_updates_change_only_what_is_given(session, source, arguments, changed):
    updated = await crud_feedsets.update_sync_source(session, source.id, **arguments)
    assert updated.model_dump() == {**source.model_dump(), **changed}
    assert await crud_feedsets.read_sync_source(session, source.id) == updated


async def test_an_update_with_only_the_id_commits_the_callers_pending_work(session, source):
    session.add(Feedsets(name="pending", backend=NATIVE, config_data={}))
    await crud_feedsets.update_sync_source(session, source.id)
    assert stored("SELECT name FROM feedsets ORDER BY id") == [("source",), ("pending",)]


async def test_validation_sees_the_row_as_the_earlier_steps_changed_it(session, source, seen):
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.update_sync_source(session, source.id, name="new", owner="user-9", default_scope=scope,
                                           status=SyncSourceStatus.STOPPED, config_data={"level": 2})
    (seen_source,) = seen
    assert isinstance(seen_source["row"], Feedsets) and seen_source["row"].id == source.id
    assert (seen_source["name"], seen_source["owner"], seen_source["default_scope"], seen_source["status"]) == (
        "new", "user-9", scope, SyncSourceStatus.STOPPED)


async def test_renaming(session, source, statements):
    other = await crud_feedsets.create_sync_source(session, "other", NATIVE, {})
    statements.clear()
    await crud_feedsets.update_sync_source(session, source.id, name="source")
    assert not any("WHERE feedsets.name" in sql for sql in statements)  # its own name: no query

    with pytest.raises(SyncSourceNameAlreadyExistsError) as info:
        await crud_feedsets.update_sync_source(session, source.id, name="other", owner="someone")
    assert info.value.name == "other"
    await session.rollback()
    assert [(s.name, s.owner) for s in await crud_feedsets.list_feedsets(session)] == [
        ("source", None), ("other", other.owner)]


# ---- default scope ----

ITEMS = [item("done", "s", synchronized=True, attempts=2), item("failed", "s", attempts=3), item("waiting")]


async def test_changing_the_default_scope_requeues_every_item_of_the_source(session, source):
    other = await crud_feedsets.create_sync_source(session, "other", NATIVE, {})
    await add_items(session, source.id, ITEMS)
    await add_items(session, other.id, ITEMS)
    first, second = scopes.add_scope("first").uuid, scopes.add_scope("second").uuid

    updated = await crud_feedsets.update_sync_source(session, source.id, default_scope=first, update_statistics=True)
    assert updated.default_scope == first
    assert set((await item_states(session, source.id)).values()) == {(False, 0)}
    # Recounted after the re-queue, in the same call.
    assert counters(updated) == (3, 0, 0, 2)
    assert await item_states(session, other.id) == {"done": (True, 2), "failed": (False, 3), "waiting": (False, 0)}

    # The stored scope again: checked, but nothing is re-queued.
    await add_items(session, source.id, [item("new done", synchronized=True, attempts=1)])
    scopes.clear_scopes()
    with pytest.raises(SyncSourceInvalidDefaultScopeError):
        await crud_feedsets.update_sync_source(session, source.id, default_scope=first)
    await session.rollback()
    scopes.add_scope("first", first)
    calls_before = len(scopes.scope_calls())
    await crud_feedsets.update_sync_source(session, source.id, default_scope=first)
    assert scopes.scope_calls()[calls_before:] == [("scope_read", (first,))]
    assert (await item_states(session, source.id))["new done"] == (True, 1)

    scopes.add_scope("second", second)
    await crud_feedsets.update_sync_source(session, source.id, default_scope=second)
    assert (await item_states(session, source.id))["new done"] == (False, 0)


async def test_an_unknown_default_scope(session, source):
    unknown = uuid.uuid4()
    with pytest.raises(SyncSourceInvalidDefaultScopeError) as info:
        await crud_feedsets.update_sync_source(session, source.id, default_scope=unknown)
    assert info.value.scope_uuid == str(unknown)
    assert info.value.__cause__ is None and isinstance(info.value.__context__, ScopeNotFound)


async def test_a_connection_error_of_the_scope_check_passes_through(session, source):
    await add_items(session, source.id, ITEMS)
    scopes.fail_scope_calls()
    with pytest.raises(PlatformUnreachable):
        await crud_feedsets.update_sync_source(session, source.id, name="renamed", default_scope=uuid.uuid4())
    await session.rollback()
    assert stored("SELECT name, default_scope FROM feedsets") == [("source", None)]


async def test_a_failed_update_commits_nothing_itself(session, source):
    await add_items(session, source.id, ITEMS)
    scope = scopes.add_scope("lab").uuid
    with pytest.raises(SyncSourceConfigDataValidationError):
        await crud_feedsets.update_sync_source(session, source.id, name="renamed", default_scope=scope,
                                               config_data={"level": -1}, update_statistics=True)
    # The rename and the re-queue are pending in the session, not committed.
    assert stored("SELECT name, default_scope FROM feedsets") == [("source", None)]
    assert stored('SELECT synchronized, attempts FROM parcelings WHERE "dataIdentifier" = ?', "done") == [(1, 2)]
    await session.rollback()
    assert (await crud_feedsets.read_sync_source(session, source.id)) == source


# ---- bad input ----

BAD_UPDATES = [
    ("status not a member", dict(status="PAUSED"), ValueError),
    ("status of another type", dict(status=3), ValueError),
    ("name as bytes", dict(name=b"source"), TypeError),
    ("name as a number", dict(name=7), TypeError),
]


@pytest.mark.parametrize("arguments, error", [case[1:] for case in BAD_UPDATES], ids=[case[0] for case in BAD_UPDATES])
async def test_bad_values_are_refused_before_anything_changes(session, source, arguments, error):
    session.add(Feedsets(name="pending", backend=NATIVE, config_data={}))
    with pytest.raises(error):
        await crud_feedsets.update_sync_source(session, source.id, owner="someone", **arguments)
    assert stored("SELECT name, owner, status FROM feedsets") == [("source", None, "SYNCING")]
    await session.rollback()
    assert [s.status for s in await crud_feedsets.list_feedsets(session)] == [SyncSourceStatus.SYNCING]


async def test_creation_refuses_a_name_that_is_not_text(session):
    with pytest.raises(TypeError, match="must be str, not bytes"):
        await crud_feedsets.create_sync_source(session, b"source", NATIVE, {})
    assert not session.new and stored("SELECT count(*) FROM feedsets") == [(0,)]


async def test_a_stored_configuration_of_none_cannot_be_merged(session, source):
    row = await session.get(Feedsets, source.id)
    row.config_data = None
    await session.commit()
    with pytest.raises(TypeError, match="'NoneType' object is not a mapping"):
        await crud_feedsets.update_sync_source(session, source.id, config_data={"level": 2})


@pytest.mark.parametrize("method, arguments", [
    ("update_sync_source", {}), ("set_sync_source_owner", {"owner": None})])
async def test_unknown_source(session, method, arguments):
    with pytest.raises(SyncSourceNotFoundError) as info:
        await getattr(crud_feedsets, method)(session, 41, **arguments)
    assert info.value.source_id == 41


# ---- owner ----

async def test_set_owner_clears_where_the_update_leaves(session, source):
    owned = await crud_feedsets.update_sync_source(session, source.id, owner="user-1")
    assert (await crud_feedsets.update_sync_source(session, source.id, owner=None)).owner == "user-1"
    cleared = await crud_feedsets.set_sync_source_owner(session, source.id, None)
    assert cleared.model_dump() == {**owned.model_dump(), "owner": None}
    assert (await crud_feedsets.set_sync_source_owner(session, source.id, "user-2")).owner == "user-2"


# ---- statistics ----

# Each case: the items, the source's mapped identifiers, and the four counters
# (total, synchronised, failed, unmapped).
STATISTICS = [
    ("no items", [], [], (0, 0, 0, 0)),
    ("synchronised after failed attempts", [item("a", synchronized=True, attempts=3)], [], (1, 1, 0, 0)),
    ("waiting counts in the total only", [item("a")], [], (1, 0, 0, 0)),
    ("failed", [item("a", attempts=1), item("b", attempts=4)], [], (2, 0, 2, 0)),
    ("unmapped counts items, not identifiers", [item("a", "x"), item("b", "x")], [], (2, 0, 0, 2)),
    ("mapped identifier", [item("a", "x"), item("b", "y")], ["x"], (2, 0, 0, 1)),
    ("empty text is an identifier", [item("a", ""), item("b", None)], [], (2, 0, 0, 1)),
    ("letter case counts", [item("a", "X")], ["x"], (1, 0, 0, 1)),
]


@pytest.mark.parametrize("items, mapped, expected", [case[1:] for case in STATISTICS],
                         ids=[case[0] for case in STATISTICS])
async def test_recount(session, source, items, mapped, expected):
    other = await crud_feedsets.create_sync_source(session, "other", NATIVE, {})
    await add_items(session, other.id, [item("o", "x", synchronized=True), item("p", "z", attempts=2)])
    await add_items(session, source.id, items)
    session.add_all(SyncSourceScopeMapping(sync_source_id=source.id, scope_identifier=identifier,
                                           scope_uuid=uuid.uuid4()) for identifier in mapped)
    await session.commit()

    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == (0, 0, 0, 0)  # not kept current
    recounted = await crud_feedsets.update_sync_source(session, source.id, update_statistics=True)
    assert counters(recounted) == expected == await plain_statistics(session, source.id)
    assert counters(await crud_feedsets.read_sync_source(session, source.id)) == expected


async def test_the_recount_is_one_statement(session, source, statements):
    await add_items(session, source.id, [item("a", "x")])
    statements.clear()
    await crud_feedsets.update_sync_source(session, source.id, update_statistics=True)
    reads = [sql for sql in statements if sql.lstrip().upper().startswith("SELECT")]
    aggregate = [sql for sql in reads if "sum(" in sql]
    assert len(aggregate) == 1 and "sync_source_scope_mapping" in aggregate[0]
    assert "FROM parcelings" not in aggregate[0]


async def test_a_rename_racing_past_the_check_fails_at_commit(session, source, monkeypatch):
    """Another process takes the name between the store's check and its commit."""
    import sqlalchemy.exc

    import tavelo_sync_agent.crud.feedsets as feedsets

    def racing_scope_read(scope_uuid):
        with sqlite3.connect(db.DATABASE_URL.split(":///")[-1]) as other:
            other.execute("INSERT INTO feedsets (name, backend, config_data, status, autoassign_scope_mapping,"
                          " items_total, items_synchronized, items_failed, items_unmapped_scope_count)"
                          " VALUES ('raced', 'x', '{}', 'SYNCING', 0, 0, 0, 0, 0)")

    monkeypatch.setattr(feedsets, "scope_read", racing_scope_read)
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        await crud_feedsets.update_sync_source(session, source.id, name="raced", default_scope=uuid.uuid4())
    await session.rollback()
    assert stored("SELECT name FROM feedsets ORDER BY id") == [("source",), ("raced",)]
