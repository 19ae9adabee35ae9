// The sync-source store: reads and writes of sync sources on the caller's
// session. Operations take the caller's session, commit where they write,
// and return sources as SyncSourceSchema records, never as rows.
#include <nanobind/stl/string.h>

#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;

// The store keeps no state: the class only groups the operations. Like a
// Python class, its instance takes attributes (callers and tests patch
// methods on the singleton) and its methods accept any `self`.
struct CRUD_feedsets {};

nb::object dataclass_to_dict_with_str_path(nb::handle dc_instance) {
    if (!bridge::find_attribute(dc_instance, "__dataclass_fields__"))
        bridge::raise(PyExc_TypeError,
                      nb::str("Input must be a dataclass instance, got {}").format(dc_instance.type()));
    nb::dict document = nb::cast<nb::dict>(nb::module_::import_("dataclasses").attr("asdict")(dc_instance));
    // Only top-level paths: nested ones stay as the conversion made them.
    nb::object path_type = nb::module_::import_("pathlib").attr("Path");
    for (nb::handle key : nb::list(document.keys())) {
        nb::object value = document[key];
        if (nb::isinstance(value, path_type))
            document[key] = nb::str(value.attr("resolve")());
    }
    return document;
}

nb::object source_to_schema(nb::handle orm) {
    return globals["SyncSourceSchema"].attr("model_validate")(orm);
}

nb::object select_sources_where(const char* column, nb::handle value) {
    nb::object Feedsets = globals["Feedsets"];
    return globals["select"](Feedsets).attr("where")(bridge::eq(Feedsets.attr(column), value));
}

// The one row with this id, or SyncSourceNotFoundError.
bridge::Task<nb::object> find_source(nb::object session, nb::object source_id) {
    nb::object result = co_await session.attr("execute")(select_sources_where("id", source_id));
    nb::object row = result.attr("scalar_one_or_none")();
    if (row.is_none())
        bridge::raise(globals["SyncSourceNotFoundError"], "source_id"_a = source_id);
    co_return row;
}

bridge::Task<nb::object> list_feedsets(nb::handle, nb::object session) {
    nb::object Feedsets = globals["Feedsets"];
    nb::object query = globals["select"](Feedsets).attr("order_by")(Feedsets.attr("id"));
    nb::object result = co_await session.attr("execute")(query);
    nb::list sources;
    for (nb::handle row : result.attr("scalars")().attr("all")())
        sources.append(globals["_source_to_schema"](row));
    co_return sources;
}

bridge::Task<nb::object> read_sync_source(nb::handle, nb::object session, nb::object source_id) {
    nb::object row = co_await find_source(session, source_id);
    co_return globals["_source_to_schema"](row);
}

bridge::Task<nb::object> read_sync_source_by_name(nb::handle, nb::object session, nb::object name) {
    nb::object result = co_await session.attr("execute")(select_sources_where("name", name));
    nb::object row = result.attr("scalar_one_or_none")();
    if (row.is_none())
        bridge::raise(globals["SyncSourceNotFoundError"], "source_name"_a = name);
    co_return globals["_source_to_schema"](row);
}

// How Python names a callable in its error messages: "module.qualname".
nb::object callable_name(nb::handle callee) {
    std::optional<nb::object> qualname = bridge::find_attribute(callee, "__qualname__");
    if (!qualname)
        return nb::str(callee);
    nb::object module = bridge::getattr_or(callee, "__module__", nb::none());
    if (!nb::isinstance<nb::str>(module) || module.equal(nb::str("builtins")))
        return *qualname;
    return nb::str("{}.{}").format(module, *qualname);
}

// The entries of a mapping as keyword arguments, with the error Python gives
// for `callee(**value)` when the value is no mapping.
nb::dict keyword_arguments(nb::handle callee, nb::handle mapping) {
    if (!bridge::find_attribute(mapping, "keys"))
        bridge::raise(PyExc_TypeError, nb::str("{}() argument after ** must be a mapping, not {}")
                                           .format(callable_name(callee), mapping.type().attr("__name__")));
    nb::dict entries;
    if (PyDict_Merge(entries.ptr(), mapping.ptr(), 1) < 0)
        throw nb::python_error();
    return entries;
}

// The configuration document as a validated record of the backend's type.
bridge::Task<nb::object> validate_config_data(nb::object config_data, nb::object backend,
                                              nb::object current_sync_source) {
    nb::object config_class = globals["get_source_config_class"](backend);
    if (config_class.is_none())
        bridge::raise(globals["SyncSourceConfigDataValidationError"],
                      nb::str("No config class found for sync source backend: {}").format(backend));
    try {
        // Held where the cycle collector sees it: the plug-in's check may
        // keep the running task on the record.
        bridge::Local record = config_class(**keyword_arguments(config_class, config_data));
        co_await record.attr("validate")("current_sync_source"_a = current_sync_source);
        co_return record;
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        nb::object error = globals["SyncSourceConfigDataValidationError"](
            "message"_a = nb::str(e.value()), "original_exception"_a = e.value());
        bridge::raise_from(error, e.value());
    }
}

void check_scope_exists(nb::handle scope_uuid) {
    try {
        globals["scope_read"](scope_uuid);
    } catch (nb::python_error& e) {
        if (!e.matches(globals["ScopeNotFound"]))
            throw;
        bridge::Handling handling(e);
        bridge::raise(globals["SyncSourceInvalidDefaultScopeError"], "scope_uuid"_a = nb::str(scope_uuid));
    }
}

// The logged-in user for a backend with owners; none for one without.
nb::object owner_for(nb::handle sync_class) {
    if (!bridge::truth(sync_class.attr("has_owner")))
        return nb::none();
    nb::object user_sub = globals["get_user_settings"]().attr("user_sub");
    if (user_sub.is_none())
        bridge::raise(globals["SyncSourceOwnerRequiredError"]);
    return user_sub;
}

bridge::Task<nb::object> create_sync_source(nb::handle, nb::object session, nb::object name,
                                            nb::object backend, nb::object config_data,
                                            nb::object default_scope, nb::object autoassign_scope_mapping) {
    bridge::Local record = co_await globals["validate_config_data"](config_data, backend);

    nb::object existing = co_await session.attr("execute")(select_sources_where("name", name));
    if (!existing.attr("scalar_one_or_none")().is_none())
        bridge::raise(globals["SyncSourceNameAlreadyExistsError"], "name"_a = name);

    if (!default_scope.is_none())
        check_scope_exists(default_scope);

    nb::object sync_class = globals["get_source_sync_class"](backend);
    nb::object required = globals["ScopeRequirement"].attr("REQUIRED");
    if (sync_class.attr("scope_requirement").equal(required) && default_scope.is_none())
        bridge::raise(globals["SyncSourceDefaultScopeRequiredError"]);
    nb::object owner = owner_for(sync_class);

    // One statement each, so the values are computed in the order of the row's columns.
    nb::object stored_config = globals["_dataclass_to_dict_with_str_path"](record);
    nb::object status = globals["SyncSourceStatus"].attr("SYNCING");
    bool autoassign = bridge::truth(autoassign_scope_mapping);
    nb::object row = globals["Feedsets"]("name"_a = name, "backend"_a = backend, "config_data"_a = stored_config,
                                         "default_scope"_a = default_scope, "status"_a = status,
                                         "owner"_a = owner, "autoassign_scope_mapping"_a = autoassign);
    session.attr("add")(row);
    co_await session.attr("commit")();
    co_await session.attr("refresh")(row);
    co_return globals["_source_to_schema"](row);
}

// Creates the default source of the native backend unless one exists.
bridge::Task<void> init_feedsets() {
    nb::object session_block = globals["get_db_session_context"]();
    co_await bridge::async_with(session_block, [](nb::object session) -> bridge::Task<void> {
        nb::object store = globals["crud_feedsets"];
        nb::object native = globals["BACKENDS"].attr("NATIVE").attr("value");
        nb::object sources = co_await store.attr("list_feedsets")(session);
        for (nb::handle source : sources)
            if (source.attr("backend").equal(native))
                co_return;
        co_await store.attr("create_sync_source")(session, "ZN datasets", native, nb::dict());
    });
}

void import_names() {
    globals.import_name("tavelo_sync_agent.db", "get_db_session_context");
    for (const char* name : {"BACKENDS", "get_source_config_class", "get_source_sync_class"})
        globals.import_name("tavelo_sync_agent.backends", name);
    globals.import_name("tavelo_sync_agent.backends.sync_source_abstract", "ScopeRequirement");
    globals.import_name("tavelo_sync_agent.models.enums", "SyncSourceStatus");
    for (const char* name : {"Feedsets", "SyncSourceErrors", "SyncSourceScopeMapping"})
        globals.import_name("tavelo_sync_agent.models.feedsets", name);
    globals.import_name("tavelo_sync_agent.models.parcelings", "Parcelings");
    globals.import_name("tavelo_sync_agent.schemas", "SyncSourceSchema");
    for (const char* name :
         {"SyncSourceNotFoundError", "SyncSourceNameAlreadyExistsError", "SyncSourceInvalidDefaultScopeError",
          "SyncSourceDefaultScopeRequiredError", "SyncSourceOwnerRequiredError",
          "SyncSourceConfigDataValidationError", "SyncSourceErrorRecordNotFoundError",
          "SyncSourceScopeMappingNotFoundError", "SyncSourceScopeMappingAlreadyExistsError",
          "SyncSourceScopeMappingInvalidScopeError"})
        globals.import_name("tavelo_sync_agent.exceptions.CRUD.feedsets", name);
    globals.import_name("tavelo_client.remote.endpoints.scope", "scope_read");
    globals.import_name("tavelo_client.remote.endpoints.scope", "scope_list");
    globals.import_name("tavelo_client.remote.errors.scopes", "ScopeNotFound");
    globals.import_name("tavelo_client.settings.user_settings", "get_user_settings");
    for (const char* name : {"select", "update", "delete", "case", "func"})
        globals.import_name("sqlalchemy", name);
    globals.import_name("sqlalchemy.exc", "IntegrityError");
    globals.import_name("sqlalchemy.ext.asyncio", "AsyncSession");
}

}  // namespace

NB_MODULE(feedsets, m) {
    globals.bind(m);
    import_names();

    nb::object str = bridge::builtin("str"), dict = bridge::builtin("dict"), any = bridge::typing("Any");
    nb::object optional = bridge::typing("Optional");
    nb::object session = globals["AsyncSession"], schema = globals["SyncSourceSchema"];

    bridge::def_function(m, "_dataclass_to_dict_with_str_path", &dataclass_to_dict_with_str_path,
                         bridge::arg("dc_instance", any), bridge::returns(dict));
    bridge::def_function(m, "_source_to_schema", &source_to_schema, bridge::arg("orm"));

    nb::class_<CRUD_feedsets> store(m, "CRUD_feedsets", nb::dynamic_attr());
    store.def(nb::init<>());
    bridge::def_async_method(store, "create_sync_source", &create_sync_source, bridge::arg("session", session),
                             bridge::arg("name", str), bridge::arg("backend", str), bridge::arg("config_data", dict),
                             bridge::arg("default_scope", optional[nb::module_::import_("uuid").attr("UUID")]) = nb::none(),
                             bridge::arg("autoassign_scope_mapping", bridge::builtin("bool")) = false,
                             bridge::returns(schema));
    bridge::def_async_method(store, "list_feedsets", &list_feedsets, bridge::arg("session", session),
                             bridge::returns(bridge::typing("List")[schema]));
    bridge::def_async_method(store, "read_sync_source", &read_sync_source, bridge::arg("session", session),
                             bridge::arg("source_id", bridge::builtin("int")), bridge::returns(schema));
    bridge::def_async_method(store, "read_sync_source_by_name", &read_sync_source_by_name,
                             bridge::arg("session", session), bridge::arg("name", str), bridge::returns(schema));

    bridge::def_async(m, "validate_config_data", &validate_config_data, bridge::arg("config_data", dict),
                      bridge::arg("backend", str),
                      bridge::arg("current_sync_source", optional[globals["Feedsets"]]) = nb::none(),
                      bridge::returns(any));
    bridge::def_async(m, "init_feedsets", &init_feedsets);
    m.attr("crud_feedsets") = store();
}
