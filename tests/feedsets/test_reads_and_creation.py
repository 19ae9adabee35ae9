"""The sync-source store: reads, the configuration check, creation, the default source."""
import dataclasses
import sqlite3
import uuid
from pathlib import Path

import pytest
from sqlalchemy import select

import tavelo_client.remote.endpoints.scope as scopes
import tavelo_client.settings.user_settings as user_settings
import tavelo_sync_agent.crud.feedsets as feedsets
import tavelo_sync_agent.db as db
from tavelo_client.remote.errors.scopes import ScopeNotFound
from tavelo_sync_agent.crud.feedsets import crud_feedsets, init_feedsets
from tavelo_sync_agent.exceptions.CRUD.feedsets import (
    SyncSourceBackendNotFoundError,
    SyncSourceConfigDataValidationError,
    SyncSourceDefaultScopeRequiredError,
    SyncSourceInvalidDefaultScopeError,
    SyncSourceNameAlreadyExistsError,
    SyncSourceNotFoundError,
    SyncSourceOwnerRequiredError,
)
from tavelo_sync_agent.models.enums import SyncSourceStatus
from tavelo_sync_agent.models.feedsets import Feedsets
from tavelo_sync_agent.schemas import SyncSourceSchema

NATIVE = "tavelo_sync_agent_native"


async def stored_rows(session):
    return (await session.execute(select(Feedsets).order_by(Feedsets.id))).scalars().all()


# ---- reads ----


async def test_list_is_empty_then_in_id_order(session):
    assert await crud_feedsets.list_feedsets(session) == []
    for name in ["zeta", "alpha", "mid"]:
        await crud_feedsets.create_sync_source(session, name, NATIVE, {})
    listed = await crud_feedsets.list_feedsets(session)
    assert [source.name for source in listed] == ["zeta", "alpha", "mid"]
    assert all(isinstance(source, SyncSourceSchema) for source in listed)


async def test_reads_by_id_and_name(session):
    created = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    assert await crud_feedsets.read_sync_source(session, created.id) == created
    assert await crud_feedsets.read_sync_source_by_name(session, "source") == created

    with pytest.raises(SyncSourceNotFoundError) as info:
        await crud_feedsets.read_sync_source(session, created.id + 1)
    assert (info.value.source_id, info.value.source_name) == (created.id + 1, None)

    with pytest.raises(SyncSourceNotFoundError) as info:
        await crud_feedsets.read_sync_source_by_name(session, "missing")
    assert (info.value.source_id, info.value.source_name) == (None, "missing")


async def test_a_record_is_a_snapshot(session):
    created = await crud_feedsets.create_sync_source(session, "before", NATIVE, {})
    row = (await stored_rows(session))[0]
    row.name = "after"
    await session.commit()
    assert created.name == "before"
    again = await crud_feedsets.read_sync_source(session, created.id)
    assert again.name == "after" and again is not created


# ---- creation ----


async def test_new_source_record_and_stored_row(session):
    created = await crud_feedsets.create_sync_source(session, "native", NATIVE, {}, autoassign_scope_mapping=1)
    assert created.model_dump() == {
        "id": created.id, "name": "native", "backend": NATIVE, "config_data": {"refresh_minutes": 5},
        "default_scope": None, "status": SyncSourceStatus.SYNCING, "owner": None,
        "autoassign_scope_mapping": True, "items_total": 0, "items_synchronized": 0, "items_failed": 0,
        "items_unmapped_scope_count": 0,
    }


async def test_stored_configuration_resolves_top_level_paths_only(session, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    document = {"root_directory": Path("data/../data/root"), "extra_paths": [Path("nested/rel")]}
    created = await crud_feedsets.create_sync_source(session, "folders", "feedsets_folder_backend", document)
    assert list(created.config_data) == ["root_directory", "label", "extra_paths"]  # field order, defaults in
    assert created.config_data == {
        "root_directory": str((tmp_path / "data" / "root").resolve()),
        "label": "folder",
        "extra_paths": ["nested/rel"],  # stored as its plain text, not resolved
    }
    assert document == {"root_directory": Path("data/../data/root"), "extra_paths": [Path("nested/rel")]}


def test_dataclass_to_dict_rejects_other_objects():
    with pytest.raises(TypeError, match=r"^Input must be a dataclass instance, got <class 'dict'>$"):
        feedsets._dataclass_to_dict_with_str_path({"a": 1})

    @dataclasses.dataclass
    class Inner:
        where: Path

    @dataclasses.dataclass
    class Outer:
        inner: Inner
        top: Path

    converted = feedsets._dataclass_to_dict_with_str_path(Outer(Inner(Path("x")), Path("/tmp/../tmp/y")))
    assert converted == {"inner": {"where": Path("x")}, "top": str(Path("/tmp/y").resolve())}


async def test_owner_and_scope_rules_on_success(session):
    user_settings.set_logged_in_user("user-1")
    scope = scopes.add_scope("lab").uuid
    plain = await crud_feedsets.create_sync_source(session, "plain", NATIVE, {})
    owned = await crud_feedsets.create_sync_source(session, "owned", "feedsets_owned_backend", {})
    scoped = await crud_feedsets.create_sync_source(session, "scoped", "feedsets_scoped_backend", {}, scope)
    assert (plain.owner, owned.owner, scoped.owner) == (None, "user-1", None)
    assert scoped.default_scope == scope


UNKNOWN_SCOPE = uuid.UUID("00000000-0000-4000-8000-000000000001")


# Each row: what is asked, and the error that must come back. A request that
# breaks two rules shows which check comes first.
FAILURES = [
    ("unregistered backend", dict(name="n", backend="no_such_backend", config_data={}),
     SyncSourceBackendNotFoundError, lambda e: e.args == ("no_such_backend",)),
    ("unknown configuration key", dict(name="n", backend=NATIVE, config_data={"bogus": 1}),
     SyncSourceConfigDataValidationError,
     lambda e: isinstance(e.original_exception, TypeError) and e.message == str(e.original_exception)
     and e.__cause__ is e.original_exception),
    ("validate rejects", dict(name="n", backend="feedsets_picky_backend", config_data={"threshold": -1}),
     SyncSourceConfigDataValidationError,
     lambda e: e.message == "threshold must not be negative" and e.__cause__ is e.original_exception),
    ("taken name and invalid configuration",
     dict(name="taken", backend=NATIVE, config_data={"bogus": 1}), SyncSourceConfigDataValidationError, None),
    ("taken name and unknown scope",
     dict(name="taken", backend=NATIVE, config_data={}, default_scope=UNKNOWN_SCOPE),
     SyncSourceNameAlreadyExistsError, lambda e: e.name == "taken"),
    ("unknown scope, scope optional",
     dict(name="n", backend=NATIVE, config_data={}, default_scope=UNKNOWN_SCOPE),
     SyncSourceInvalidDefaultScopeError,
     lambda e: e.scope_uuid == str(UNKNOWN_SCOPE) and e.__cause__ is None
     and isinstance(e.__context__, ScopeNotFound)),
    ("scope required, none given", dict(name="n", backend="feedsets_scoped_backend", config_data={}),
     SyncSourceDefaultScopeRequiredError, lambda e: e.args == ()),
    ("owner required, nobody logged in", dict(name="n", backend="feedsets_owned_backend", config_data={}),
     SyncSourceOwnerRequiredError, lambda e: e.args == ()),
    ("record type is not a dataclass", dict(name="n", backend="feedsets_plain_record_backend", config_data={}),
     TypeError, lambda e: str(e).startswith("Input must be a dataclass instance, got <class ")),
]


@pytest.mark.parametrize("request_, error_type, check", [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
async def test_creation_failures(session, request_, error_type, check):
    await crud_feedsets.create_sync_source(session, "taken", NATIVE, {})
    with pytest.raises(error_type) as info:
        await crud_feedsets.create_sync_source(session, **request_)
    assert type(info.value) is error_type
    if check:
        assert check(info.value)
    assert not session.new  # nothing was added before the failure
    assert [row.name for row in await stored_rows(session)] == ["taken"]


async def test_registry_without_a_configuration_type(session, monkeypatch):
    monkeypatch.setattr(feedsets, "get_source_config_class", lambda backend: None)
    with pytest.raises(SyncSourceConfigDataValidationError) as info:
        await crud_feedsets.create_sync_source(session, "n", NATIVE, {})
    assert info.value.args == ("No config class found for sync source backend: tavelo_sync_agent_native",)
    assert info.value.__cause__ is None and not session.new


async def test_scope_lookup_errors_other_than_not_found_pass_unchanged(session, monkeypatch):
    failure = ConnectionError("platform unreachable")

    def unreachable(scope_uuid):
        raise failure

    monkeypatch.setattr(feedsets, "scope_read", unreachable)
    with pytest.raises(ConnectionError) as info:
        await crud_feedsets.create_sync_source(session, "n", NATIVE, {}, default_scope=uuid.uuid4())
    assert info.value is failure


async def test_cancellation_in_validate_is_not_wrapped(session, monkeypatch):
    import asyncio

    async def cancelled(self, current_sync_source=None):
        raise asyncio.CancelledError()

    config_class = feedsets.get_source_config_class(NATIVE)
    monkeypatch.setattr(config_class, "validate", cancelled)
    with pytest.raises(asyncio.CancelledError):
        await feedsets.validate_config_data({}, NATIVE)


async def test_validate_gets_the_current_source_and_returns_the_record(session):
    record = await feedsets.validate_config_data({"refresh_minutes": 7}, NATIVE)
    assert dataclasses.asdict(record) == {"refresh_minutes": 7}


async def test_name_is_unique_even_when_a_creation_races_past_the_check(session, fresh_db, monkeypatch):
    """Another process stores the same name between the store's check and its insert."""
    database = db.DATABASE_URL.split(":///")[-1]

    def racing_scope_read(scope_uuid):
        with sqlite3.connect(database) as other:
            other.execute("insert into feedsets (name, backend, config_data, status, autoassign_scope_mapping,"
                          " items_total, items_synchronized, items_failed, items_unmapped_scope_count)"
                          " values ('raced', 'x', '{}', 'SYNCING', 0, 0, 0, 0, 0)")

    monkeypatch.setattr(feedsets, "scope_read", racing_scope_read)
    import sqlalchemy.exc

    with pytest.raises(SyncSourceNameAlreadyExistsError) as info:
        await crud_feedsets.create_sync_source(session, "raced", NATIVE, {}, default_scope=uuid.uuid4())
    assert info.value.name == "raced" and isinstance(info.value.__context__, sqlalchemy.exc.IntegrityError)
    # Nothing of the caller's was in the session: it is usable at once, and holds no write lock.
    with sqlite3.connect(database, timeout=0.5) as other:
        other.execute("update feedsets set owner = 'other writer'")
    assert [(row.backend, row.owner) for row in await stored_rows(session)] == [("x", "other writer")]


async def test_a_default_source_made_meanwhile_by_another_agent_serves(session, fresh_db, monkeypatch):
    """An agent started at the same moment creates the default source between this one's look
    and its insert."""
    database = db.DATABASE_URL.split(":///")[-1]
    real_validation = feedsets.validate_config_data

    async def racing_validation(config_data, backend, *args):
        with sqlite3.connect(database) as other:
            other.execute("insert into feedsets (name, backend, config_data, status, autoassign_scope_mapping,"
                          " items_total, items_synchronized, items_failed, items_unmapped_scope_count)"
                          f" values ('ZN datasets', '{NATIVE}', '{{}}', 'SYNCING', 0, 0, 0, 0, 0)")
        return await real_validation(config_data, backend, *args)

    monkeypatch.setattr(feedsets, "validate_config_data", racing_validation)
    await init_feedsets()
    assert [(row.name, row.backend) for row in await stored_rows(session)] == [("ZN datasets", NATIVE)]


# ---- the default source ----


async def test_init_creates_the_default_source_once(fresh_db):
    await init_feedsets()
    await init_feedsets()
    async with db.get_db_session_context() as session:
        (source,) = await crud_feedsets.list_feedsets(session)
    assert (source.name, source.backend, source.config_data) == ("ZN datasets", NATIVE, {"refresh_minutes": 5})
    assert (source.default_scope, source.autoassign_scope_mapping) == (None, False)


async def test_init_counts_native_sources_by_backend_not_name(fresh_db):
    async with db.get_db_session_context() as session:
        await crud_feedsets.create_sync_source(session, "renamed native", NATIVE, {})
    await init_feedsets()
    async with db.get_db_session_context() as session:
        assert [s.name for s in await crud_feedsets.list_feedsets(session)] == ["renamed native"]


async def test_init_fails_when_another_backend_holds_the_name(fresh_db):
    async with db.get_db_session_context() as session:
        await crud_feedsets.create_sync_source(session, "ZN datasets", "feedsets_folder_backend",
                                               {"root_directory": Path("/data")})
    with pytest.raises(SyncSourceNameAlreadyExistsError):
        await init_feedsets()
    async with db.get_db_session_context() as session:
        assert [s.backend for s in await crud_feedsets.list_feedsets(session)] == ["feedsets_folder_backend"]


def test_store_shape():
    import inspect

    assert type(crud_feedsets).__name__ == "CRUD_feedsets"
    assert inspect.iscoroutinefunction(crud_feedsets.create_sync_source)
    def parameters(function):
        return [(p.name, p.default) for p in inspect.signature(function).parameters.values()]

    empty = inspect.Parameter.empty
    assert parameters(crud_feedsets.create_sync_source) == [
        ("session", empty), ("name", empty), ("backend", empty), ("config_data", empty),
        ("default_scope", None), ("autoassign_scope_mapping", False)]
    assert parameters(feedsets.validate_config_data) == [
        ("config_data", empty), ("backend", empty), ("current_sync_source", None)]
    assert inspect.iscoroutinefunction(init_feedsets)


def test_declared_types():
    import typing

    hints = typing.get_type_hints(crud_feedsets.create_sync_source)
    assert hints["default_scope"] == typing.Optional[uuid.UUID]
    assert hints["return"] is SyncSourceSchema
    assert typing.get_type_hints(feedsets.validate_config_data)["current_sync_source"] == typing.Optional[Feedsets]


@pytest.mark.parametrize(
    "document, message",
    [(None, "argument after ** must be a mapping, not NoneType"),
     ([("refresh_minutes", 1)], "argument after ** must be a mapping, not list")],
)
async def test_configuration_document_must_be_a_mapping(session, document, message):
    with pytest.raises(SyncSourceConfigDataValidationError) as info:
        await crud_feedsets.create_sync_source(session, "n", NATIVE, document)
    assert info.value.message.endswith("NativeConfig() " + message)
    assert isinstance(info.value.original_exception, TypeError)


async def test_the_store_behaves_like_a_python_module(session, monkeypatch):
    """Module functions are looked up at call time; the singleton takes patches."""
    created = await crud_feedsets.create_sync_source(session, "source", NATIVE, {})
    monkeypatch.setattr(feedsets, "_source_to_schema", lambda orm: ("converted", orm.name))
    assert await crud_feedsets.list_feedsets(session) == [("converted", "source")]
    assert await crud_feedsets.read_sync_source(session, created.id) == ("converted", "source")
    assert await crud_feedsets.read_sync_source_by_name(session, "source") == ("converted", "source")

    async def patched(session):
        return "patched"

    monkeypatch.setattr(crud_feedsets, "list_feedsets", patched)
    assert await crud_feedsets.list_feedsets(session) == "patched"
    assert await feedsets.CRUD_feedsets.read_sync_source(object(), session, created.id) == ("converted", "source")


def test_dataclass_check_lets_other_attribute_errors_through():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("broken attribute access")

    with pytest.raises(RuntimeError, match="broken attribute access"):
        feedsets._dataclass_to_dict_with_str_path(Broken())
