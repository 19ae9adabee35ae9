"""The store's methods as Python sees them: names, order, parameters, defaults."""

import inspect
import typing
import uuid

import pytest

import tavelo_client.remote.endpoints.scope as scopes
from tavelo_sync_agent.crud.feedsets import CRUD_feedsets, crud_feedsets
from tavelo_sync_agent.models.enums import SyncSourceStatus
from tavelo_sync_agent.models.feedsets import SyncSourceErrors, SyncSourceScopeMapping
from tavelo_sync_agent.schemas import SyncSourceSchema

REQUIRED = inspect.Parameter.empty

# Method: its parameters after `session`, with their defaults, and its declared result.
METHODS = {
    "update_sync_source": ([("sync_source_id", REQUIRED), ("name", None), ("status", None), ("owner", None),
                            ("default_scope", None), ("config_data", None), ("autoassign_scope_mapping", None),
                            ("update_statistics", False)], SyncSourceSchema),
    "set_sync_source_owner": ([("sync_source_id", REQUIRED), ("owner", REQUIRED)], SyncSourceSchema),
    "delete_sync_source": ([("source_id", REQUIRED)], type(None)),
    "add_sync_source_error": ([("sync_source_id", REQUIRED), ("sync_iteration", REQUIRED),
                               ("log_exception", REQUIRED), ("log_context", None), ("log_traceback", None)],
                              type(None)),
    "read_sync_source_errors": ([("sync_source_id", REQUIRED), ("skip", 0), ("limit", 100), ("viewed", None)],
                                typing.Sequence[SyncSourceErrors]),
    "set_sync_source_error_viewed": ([("error_id", REQUIRED), ("viewed", REQUIRED)], SyncSourceErrors),
    "mark_all_sync_source_errors_viewed": ([("sync_source_id", REQUIRED)], int),
    "create_scope_mapping": ([("sync_source_id", REQUIRED), ("scope_identifier", REQUIRED),
                              ("scope_uuid", REQUIRED), ("update_statistics", False)], SyncSourceScopeMapping),
    "update_scope_mapping": ([("sync_source_id", REQUIRED), ("scope_identifier", REQUIRED),
                              ("scope_uuid", REQUIRED), ("update_statistics", False)], SyncSourceScopeMapping),
    "delete_scope_mapping": ([("sync_source_id", REQUIRED), ("scope_identifier", REQUIRED)], type(None)),
    "get_unmapped_scope_identifiers": ([("sync_source_id", None)], typing.List[str]),
    "autoassign_scope_mappings": ([("sync_source_id", REQUIRED)], int),
    "reset_parcelings": ([("sync_source_id", REQUIRED), ("include_successful", False)], int),
}


@pytest.mark.parametrize("name", METHODS)
def test_method_signature(name):
    method = getattr(crud_feedsets, name)
    assert inspect.iscoroutinefunction(method)
    parameters = [(p.name, p.default) for p in inspect.signature(method).parameters.values()]
    expected, result = METHODS[name]
    assert parameters == [("session", REQUIRED), *expected]
    assert typing.get_type_hints(method)["return"] == result


def test_methods_in_table_order():
    names = [name for name in vars(CRUD_feedsets) if not name.startswith("_")]
    assert names == ["create_sync_source", "list_feedsets", "read_sync_source", "read_sync_source_by_name",
                     *METHODS]


def test_declared_argument_types():
    hints = typing.get_type_hints(crud_feedsets.update_sync_source)
    assert hints["status"] == typing.Optional[SyncSourceStatus]
    assert hints["default_scope"] == typing.Optional[uuid.UUID]
    assert typing.get_type_hints(crud_feedsets.create_scope_mapping)["scope_uuid"] is uuid.UUID


# ---- how the store builds its errors ----

ERROR_CALLS = [
    ("update_sync_source", (9,), "SyncSourceNotFoundError", ((), {"source_id": 9})),
    ("set_sync_source_owner", (9, None), "SyncSourceNotFoundError", ((), {"source_id": 9})),
    ("delete_sync_source", (9,), "SyncSourceNotFoundError", ((), {"source_id": 9})),
    ("reset_parcelings", (9,), "SyncSourceNotFoundError", ((), {"source_id": 9})),
    ("autoassign_scope_mappings", (9,), "SyncSourceNotFoundError", ((), {"source_id": 9})),
    ("set_sync_source_error_viewed", (9, True), "SyncSourceErrorRecordNotFoundError", ((), {"error_id": 9})),
    ("delete_scope_mapping", ("{source}", "x"), "SyncSourceScopeMappingNotFoundError", (("{source}", "x"), {})),
    ("create_scope_mapping", ("{source}", "x", uuid.UUID(int=1)), "SyncSourceScopeMappingInvalidScopeError",
     ((str(uuid.UUID(int=1)),), {})),
    ("create_scope_mapping", ("{source}", "mapped", "{scope}"), "SyncSourceScopeMappingAlreadyExistsError",
     (("{source}", "mapped"), {})),
    ("update_scope_mapping", ("{source}", "x", "{scope}"), "SyncSourceScopeMappingNotFoundError",
     (("{source}", "x"), {})),
    ("update_sync_source", ("{source}", "taken"), "SyncSourceNameAlreadyExistsError", ((), {"name": "taken"})),
    ("update_sync_source", ("{source}", None, None, None, uuid.UUID(int=1)), "SyncSourceInvalidDefaultScopeError",
     ((), {"scope_uuid": str(uuid.UUID(int=1))})),
]


@pytest.mark.parametrize("method, arguments, error_name, constructed", ERROR_CALLS,
                         ids=[f"{case[0]}-{case[2]}" for case in ERROR_CALLS])
async def test_errors_are_built_with_the_documented_arguments(session, monkeypatch, method, arguments, error_name,
                                                              constructed):
    import tavelo_sync_agent.crud.feedsets as feedsets

    source = await crud_feedsets.create_sync_source(session, "source", "tavelo_sync_agent_native", {})
    await crud_feedsets.create_sync_source(session, "taken", "tavelo_sync_agent_native", {})
    scope = scopes.add_scope("lab").uuid
    await crud_feedsets.create_scope_mapping(session, source.id, "mapped", scope)
    built = []
    original = getattr(feedsets, error_name)

    class Recording(original):
        def __init__(self, *args, **kwargs):
            built.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(feedsets, error_name, Recording)

    def with_source(values):
        placeholders = {"{source}": source.id, "{scope}": scope}
        return tuple(placeholders.get(value, value) if isinstance(value, str) else value for value in values)

    with pytest.raises(Recording):
        await getattr(crud_feedsets, method)(session, *with_source(arguments))
    args, kwargs = constructed
    assert built == [(with_source(args), kwargs)]
