// The sync-source store: reads and writes of sync sources, their error records,
// scope mappings and item statistics on the caller's session. Operations take
// the caller's session, commit where they write, and return sources as
// SyncSourceSchema records, never as rows; error records and scope mappings go
// back as their rows, loaded after the last commit.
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

// SQLite stores any value a column is given: a name or identifier that is not
// text (bytes become a BLOB) would sit beside the same text as a distinct value.
void require_text(nb::handle value, const char* what) {
    if (!nb::isinstance<nb::str>(value))
        bridge::raise(PyExc_TypeError, nb::str("{} must be str, not {}").format(what, value.type().attr("__name__")));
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

// Asks the platform for the scope; when it has none, `refuse` raises the
// caller's own error while the ScopeNotFound is handled (its implicit context).
template <class Refuse>
void require_scope(nb::handle scope_uuid, Refuse&& refuse) {
    try {
        globals["scope_read"](scope_uuid);
    } catch (nb::python_error& e) {
        if (!e.matches(globals["ScopeNotFound"]))
            throw;
        bridge::Handling handling(e);
        refuse();
    }
}

void check_scope_exists(nb::handle scope_uuid) {
    require_scope(scope_uuid, [&] {
        bridge::raise(globals["SyncSourceInvalidDefaultScopeError"], "scope_uuid"_a = nb::str(scope_uuid));
    });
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

// Whether the session holds work of the caller's that a rollback would lose:
// objects not yet flushed, or statements already run in an open database
// transaction. SQLite's drivers begin a database transaction only for a write
// and say whether one is open, so reads alone (the lookups of this store, a
// refresh) leave nothing to keep. Other drivers do not say: there
// SQLAlchemy's own transaction state counts, which any statement opens.
bridge::Task<bool> holds_callers_work(nb::object session) {
    for (const char* pending : {"new", "dirty", "deleted"})
        if (bridge::truth(session.attr(pending)))
            co_return true;
    bridge::Local connection = co_await session.attr("connection")();
    nb::object raw = co_await connection.attr("get_raw_connection")();
    nb::object driver_state = bridge::getattr_or(raw.attr("driver_connection"), "in_transaction", Py_None);
    if (nb::isinstance<nb::bool_>(driver_state))
        co_return bridge::truth(driver_state);
    co_return bridge::truth(connection.attr("in_transaction")());
}

// Inserts the row inside a savepoint, so that a duplicate of a unique rule
// (another session's row committed after this store's check) undoes only
// its own insert; `refuse` then raises the store's own error. Opening the
// savepoint flushes the caller's pending rows outside it: their errors pass
// through unchanged, never as a duplicate. When the savepoint began the
// database transaction, that transaction holds nothing of the caller's: it is
// rolled back whole, so that no write lock outlives the refusal while the
// caller keeps its session open.
template <class Refuse>
bridge::Task<void> insert_unique(nb::object session, nb::object row, Refuse refuse) {
    bool began_transaction = !co_await holds_callers_work(session);
    bridge::AsyncContext savepoint(session.attr("begin_nested")());
    co_await savepoint.enter();
    session.attr("add")(row);
    bridge::CaughtError duplicate;
    try {
        co_await savepoint.exit(bridge::CaughtError());
    } catch (nb::python_error& e) {
        if (!e.matches(globals["IntegrityError"]))
            throw;
        duplicate = e;
    }
    if (!duplicate)
        co_return;
    if (began_transaction) {
        nb::object rollback = session.attr("rollback")();
        co_await bridge::while_handling(duplicate, rollback);
    }
    bridge::Handling handling(duplicate);
    refuse();
}

bridge::Task<nb::object> create_sync_source(nb::handle, nb::object session, nb::object name,
                                            nb::object backend, nb::object config_data,
                                            nb::object default_scope, nb::object autoassign_scope_mapping) {
    require_text(name, "Sync source name");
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
    co_await insert_unique(session, row,
                           [&] { bridge::raise(globals["SyncSourceNameAlreadyExistsError"], "name"_a = name); });
    co_await session.attr("commit")();
    co_await session.attr("refresh")(row);
    co_return globals["_source_to_schema"](row);
}

// ---- updates and statistics ----

// The status as a member: a member's value as text is one. Any other value
// would be stored as it is and break every later read of the sources.
nb::object source_status(nb::handle status) {
    return globals["SyncSourceStatus"](status);
}

// A statement's rows limited to one source's, by its `sync_source_id` column.
nb::object of_source(nb::handle statement, nb::handle model, nb::handle source_id) {
    return statement.attr("where")(bridge::eq(model.attr("sync_source_id"), source_id));
}

// Puts every item of the source back into the queue: not synchronised, no attempts.
nb::object requeue_items(nb::handle source_id) {
    nb::object items = globals["Parcelings"];
    return of_source(globals["update"](items), items, source_id)
        .attr("values")("synchronized"_a = false, "attempts"_a = 0);
}

// The same for the items that carry one scope identifier.
nb::object requeue_scope_items(nb::handle source_id, nb::handle scope_identifier) {
    nb::object items = globals["Parcelings"];
    return requeue_items(source_id).attr("where")(bridge::eq(items.attr("scopeIdentifier"), scope_identifier));
}

bridge::Task<void> rename_source(nb::object session, nb::object row, nb::object name) {
    if (bridge::truth(bridge::compare(name, row.attr("name"), Py_NE))) {
        nb::object taken = co_await session.attr("execute")(select_sources_where("name", name));
        if (!taken.attr("scalar_one_or_none")().is_none())
            bridge::raise(globals["SyncSourceNameAlreadyExistsError"], "name"_a = name);
    }
    row.attr("name") = name;
}

// The scope is checked even when it is the stored one; only a change re-queues.
bridge::Task<void> change_default_scope(nb::object session, nb::object row, nb::object scope) {
    check_scope_exists(scope);
    nb::object stored = row.attr("default_scope");
    if (!stored.is_none() && !bridge::truth(bridge::compare(stored, scope, Py_NE)))
        co_return;
    row.attr("default_scope") = scope;
    co_await session.attr("execute")(requeue_items(row.attr("id")));
}

// `{**stored, **overlay}`, with the error Python gives for a value that is no mapping.
nb::dict merged_configuration(nb::handle stored, nb::handle overlay) {
    nb::dict merged;
    for (nb::handle mapping : {stored, overlay}) {
        if (!bridge::find_attribute(mapping, "keys"))
            bridge::raise(PyExc_TypeError,
                          nb::str("'{}' object is not a mapping").format(mapping.type().attr("__name__")));
        if (PyDict_Merge(merged.ptr(), mapping.ptr(), 1) < 0)
            throw nb::python_error();
    }
    return merged;
}

// Validation sees the row as the earlier steps changed it, not yet committed.
bridge::Task<void> replace_configuration(nb::object row, nb::object overlay) {
    nb::dict merged = merged_configuration(row.attr("config_data"), overlay);
    nb::object validating = globals["validate_config_data"](merged, row.attr("backend"), "current_sync_source"_a = row);
    nb::object record = co_await std::move(validating);
    row.attr("config_data") = globals["_dataclass_to_dict_with_str_path"](record);
}

// The four counters in one aggregate over the counts that the item table's
// triggers keep per source and scope identifier: its cost follows the number of
// distinct identifiers, not of items. Sums over no rows are null, taken as 0.
bridge::Task<void> recount_statistics(nb::object session, nb::object row) {
    nb::object source_id = row.attr("id");
    nb::object counts = globals["SyncItemCounts"], mappings = globals["SyncSourceScopeMapping"];
    nb::object mapped = of_source(globals["select"](mappings.attr("scope_identifier")), mappings, source_id);
    nb::object unmapped = globals["case"](
        nb::make_tuple(globals["and_"](counts.attr("has_scope_identifier"),
                                       counts.attr("scope_identifier").attr("not_in")(mapped)),
                       counts.attr("total")),
        "else_"_a = 0);
    nb::object sum = globals["func"].attr("sum");
    nb::object query = of_source(globals["select"](sum(counts.attr("total")).attr("label")("total"),
                                                   sum(counts.attr("synchronized")).attr("label")("synchronized"),
                                                   sum(counts.attr("failed")).attr("label")("failed"),
                                                   sum(unmapped).attr("label")("unmapped")),
                                 counts, source_id);
    nb::object result = co_await session.attr("execute")(query);
    nb::object totals = result.attr("one")();
    const std::pair<const char*, const char*> counters[] = {{"items_total", "total"},
                                                            {"items_synchronized", "synchronized"},
                                                            {"items_failed", "failed"},
                                                            {"items_unmapped_scope_count", "unmapped"}};
    for (const auto& [counter, label] : counters) {
        nb::object value = totals.attr(label);
        row.attr(counter) = value.is_none() ? nb::int_(0) : value;
    }
}

bridge::Task<nb::object> update_sync_source(nb::handle, nb::object session, nb::object sync_source_id,
                                            nb::object name, nb::object status, nb::object owner,
                                            nb::object default_scope, nb::object config_data,
                                            nb::object autoassign_scope_mapping, nb::object update_statistics) {
    if (!name.is_none())
        require_text(name, "Sync source name");
    if (!status.is_none())
        status = source_status(status);
    nb::object row = co_await find_source(session, sync_source_id);
    if (!name.is_none())
        co_await rename_source(session, row, name);
    if (!owner.is_none())
        row.attr("owner") = owner;
    if (!status.is_none())
        row.attr("status") = status;
    if (!default_scope.is_none())
        co_await change_default_scope(session, row, default_scope);
    if (!config_data.is_none())
        co_await replace_configuration(row, config_data);
    if (!autoassign_scope_mapping.is_none())
        row.attr("autoassign_scope_mapping") = bridge::truth(autoassign_scope_mapping);
    if (bridge::truth(update_statistics))
        co_await recount_statistics(session, row);
    // Always, also when nothing changed: the caller's pending work goes with it.
    co_await session.attr("commit")();
    co_await session.attr("refresh")(row);
    co_return globals["_source_to_schema"](row);
}

bridge::Task<nb::object> set_sync_source_owner(nb::handle, nb::object session, nb::object sync_source_id,
                                               nb::object owner) {
    nb::object row = co_await find_source(session, sync_source_id);
    row.attr("owner") = owner;
    co_await session.attr("commit")();
    co_await session.attr("refresh")(row);
    co_return globals["_source_to_schema"](row);
}

// The store's own recount, through the instance so that a patched method is the one used.
bridge::Task<void> recount_through(nb::object self, nb::object session, nb::object source_id) {
    nb::object recounting = self.attr("update_sync_source")(session, source_id, "update_statistics"_a = true);
    co_await std::move(recounting);
}

// ---- deletes and resets ----

// One transaction: a failure part-way deletes nothing, and no row added for the
// source meanwhile outlives it under an id that SQLite may give to a new source.
bridge::Task<void> delete_sync_source(nb::handle, nb::object session, nb::object source_id) {
    co_await find_source(session, source_id);
    for (const char* owned : {"Parcelings", "SyncSourceErrors", "SyncSourceScopeMapping"}) {
        nb::object model = globals[owned];
        co_await session.attr("execute")(of_source(globals["delete"](model), model, source_id));
    }
    nb::object Feedsets = globals["Feedsets"];
    nb::object remove_source = globals["delete"](Feedsets).attr("where")(bridge::eq(Feedsets.attr("id"), source_id));
    co_await session.attr("execute")(remove_source);
    co_await session.attr("commit")();
}

bridge::Task<nb::object> reset_parcelings(nb::object self, nb::object session, nb::object sync_source_id,
                                          nb::object include_successful) {
    co_await find_source(session, sync_source_id);
    nb::object items = globals["Parcelings"];
    nb::object reset = requeue_items(sync_source_id);
    if (!bridge::truth(include_successful))
        reset = reset.attr("where")(bridge::eq(items.attr("synchronized"), false),
                                    bridge::compare(items.attr("attempts"), nb::int_(0), Py_GT));
    nb::object result = co_await session.attr("execute")(reset);
    nb::object count = result.attr("rowcount");
    co_await session.attr("commit")();
    co_await recount_through(self, session, sync_source_id);
    co_return count;
}

// ---- error records ----

bridge::Task<void> add_sync_source_error(nb::handle, nb::object session, nb::object sync_source_id,
                                         nb::object sync_iteration, nb::object log_exception,
                                         nb::object log_context, nb::object log_traceback) {
    nb::object record = globals["SyncSourceErrors"](
        "sync_source_id"_a = sync_source_id, "sync_iteration"_a = sync_iteration,
        "log_exception"_a = nb::repr(log_exception), "log_context"_a = log_context, "log_traceback"_a = log_traceback);
    session.attr("add")(record);
    co_await session.attr("commit")();
}

// SQLite reads a negative LIMIT as "no limit" and a negative OFFSET as none.
void require_not_negative(nb::handle value, const char* argument) {
    if (bridge::truth(bridge::compare(value, nb::int_(0), Py_LT)))
        bridge::raise(PyExc_ValueError, nb::str("{} must not be negative, got {!r}").format(argument, value));
}

bridge::Task<nb::object> read_sync_source_errors(nb::handle, nb::object session, nb::object sync_source_id,
                                                 nb::object skip, nb::object limit, nb::object viewed) {
    require_not_negative(skip, "skip");
    require_not_negative(limit, "limit");
    nb::object errors = globals["SyncSourceErrors"];
    nb::object query = of_source(globals["select"](errors), errors, sync_source_id);
    if (!viewed.is_none())
        query = query.attr("where")(bridge::eq(errors.attr("viewed"), viewed));
    query = query.attr("order_by")(errors.attr("id").attr("desc")()).attr("offset")(skip).attr("limit")(limit);
    nb::object result = co_await session.attr("execute")(query);
    co_return result.attr("scalars")().attr("all")();
}

bridge::Task<nb::object> set_sync_source_error_viewed(nb::handle, nb::object session, nb::object error_id,
                                                      nb::object viewed) {
    nb::object errors = globals["SyncSourceErrors"];
    nb::object query = globals["select"](errors).attr("where")(bridge::eq(errors.attr("id"), error_id));
    nb::object found = co_await session.attr("execute")(query);
    nb::object record = found.attr("scalar_one_or_none")();
    if (record.is_none())
        bridge::raise(globals["SyncSourceErrorRecordNotFoundError"], "error_id"_a = error_id);
    record.attr("viewed") = bridge::truth(viewed);
    co_await session.attr("commit")();
    // Read again: the commit expired the row.
    nb::object stored = co_await session.attr("execute")(query);
    co_return stored.attr("scalar_one")();
}

bridge::Task<nb::object> mark_all_sync_source_errors_viewed(nb::handle, nb::object session,
                                                            nb::object sync_source_id) {
    nb::object errors = globals["SyncSourceErrors"];
    nb::object mark = of_source(globals["update"](errors), errors, sync_source_id)
                          .attr("where")(bridge::eq(errors.attr("viewed"), false))
                          .attr("values")("viewed"_a = true);
    nb::object result = co_await session.attr("execute")(mark);
    nb::object count = result.attr("rowcount");
    co_await session.attr("commit")();
    co_return bridge::truth(count) ? count : nb::int_(0);
}

// ---- scope mappings ----

bridge::Task<nb::object> find_mapping(nb::object session, nb::object sync_source_id, nb::object scope_identifier) {
    nb::object mappings = globals["SyncSourceScopeMapping"];
    nb::object query = of_source(globals["select"](mappings), mappings, sync_source_id)
                           .attr("where")(bridge::eq(mappings.attr("scope_identifier"), scope_identifier));
    nb::object result = co_await session.attr("execute")(query);
    nb::object mapping = result.attr("scalar_one_or_none")();
    if (mapping.is_none())
        bridge::raise(globals["SyncSourceScopeMappingNotFoundError"], sync_source_id, scope_identifier);
    co_return mapping;
}

void check_mapping_scope_exists(nb::handle scope_uuid) {
    require_scope(scope_uuid, [&] {
        bridge::raise(globals["SyncSourceScopeMappingInvalidScopeError"], nb::str(scope_uuid));
    });
}

bridge::Task<nb::object> create_scope_mapping(nb::object self, nb::object session, nb::object sync_source_id,
                                              nb::object scope_identifier, nb::object scope_uuid,
                                              nb::object update_statistics) {
    // Not null: the insert would break the NOT NULL rule and look like a duplicate.
    require_text(scope_identifier, "Scope identifier");
    co_await find_source(session, sync_source_id);
    check_mapping_scope_exists(scope_uuid);
    nb::object mapping = globals["SyncSourceScopeMapping"](
        "sync_source_id"_a = sync_source_id, "scope_identifier"_a = scope_identifier, "scope_uuid"_a = scope_uuid);
    co_await insert_unique(session, mapping, [&] {
        bridge::raise(globals["SyncSourceScopeMappingAlreadyExistsError"], mapping.attr("sync_source_id"),
                      mapping.attr("scope_identifier"));
    });
    co_await session.attr("commit")();
    co_await session.attr("execute")(requeue_scope_items(sync_source_id, scope_identifier));
    co_await session.attr("commit")();
    if (bridge::truth(update_statistics))
        co_await recount_through(self, session, sync_source_id);
    co_await session.attr("refresh")(mapping);
    co_return mapping;
}

bridge::Task<nb::object> update_scope_mapping(nb::object self, nb::object session, nb::object sync_source_id,
                                              nb::object scope_identifier, nb::object scope_uuid,
                                              nb::object update_statistics) {
    co_await find_source(session, sync_source_id);
    nb::object mapping = co_await find_mapping(session, sync_source_id, scope_identifier);
    check_mapping_scope_exists(scope_uuid);
    mapping.attr("scope_uuid") = scope_uuid;
    co_await session.attr("execute")(requeue_scope_items(sync_source_id, scope_identifier));
    co_await session.attr("commit")();
    // Recount first: its commit would expire a row refreshed before it.
    if (bridge::truth(update_statistics))
        co_await recount_through(self, session, sync_source_id);
    co_await session.attr("refresh")(mapping);
    co_return mapping;
}

bridge::Task<void> delete_scope_mapping(nb::object self, nb::object session, nb::object sync_source_id,
                                        nb::object scope_identifier) {
    co_await find_source(session, sync_source_id);
    nb::object mapping = co_await find_mapping(session, sync_source_id, scope_identifier);
    co_await session.attr("delete")(mapping);
    co_await session.attr("commit")();
    co_await recount_through(self, session, sync_source_id);
}

// ---- unmapped identifiers and automatic mapping ----

bridge::Task<nb::object> get_unmapped_scope_identifiers(nb::handle, nb::object session, nb::object sync_source_id) {
    nb::object items = globals["Parcelings"], mappings = globals["SyncSourceScopeMapping"];
    nb::object carried = globals["select"](items.attr("scopeIdentifier"))
                             .attr("distinct")()
                             .attr("where")(items.attr("scopeIdentifier").attr("is_not")(nb::none()));
    nb::object mapped = globals["select"](mappings.attr("scope_identifier")).attr("distinct")();
    if (!sync_source_id.is_none()) {
        carried = of_source(carried, items, sync_source_id);
        mapped = of_source(mapped, mappings, sync_source_id);
    }
    nb::object carried_rows = co_await session.attr("execute")(carried);
    nb::object identifiers = carried_rows.attr("scalars")().attr("all")();
    nb::object mapped_rows = co_await session.attr("execute")(mapped);
    nb::object mapped_set = nb::steal(PySet_New(mapped_rows.attr("scalars")().attr("all")().ptr()));
    if (!mapped_set.is_valid())
        throw nb::python_error();
    nb::list unmapped;
    for (nb::handle identifier : identifiers)
        if (!bridge::contains(mapped_set, identifier))
            unmapped.append(identifier);
    co_return unmapped;
}

// Scope records by their lower-cased name (Python's Unicode lower-casing), in
// the order of the list; several scopes may share a name.
nb::dict scopes_by_lower_name(nb::handle scopes) {
    nb::dict index;
    for (nb::handle scope : scopes) {
        nb::object key = scope.attr("name").attr("lower")();
        index.attr("setdefault")(key, nb::list()).attr("append")(scope);
    }
    return index;
}

bridge::Task<nb::object> autoassign_scope_mappings(nb::object self, nb::object session, nb::object sync_source_id) {
    co_await find_source(session, sync_source_id);
    nb::object listing = self.attr("get_unmapped_scope_identifiers")(session, sync_source_id);
    nb::object unmapped = co_await std::move(listing);
    if (!bridge::truth(unmapped))
        co_return nb::int_(0);
    nb::dict index = scopes_by_lower_name(globals["scope_list"]());
    long created = 0;
    for (nb::handle identifier : unmapped) {
        nb::object matches = index.attr("get")(identifier.attr("lower")(), nb::tuple());
        if (nb::len(matches) != 1)
            continue;
        nb::object scope_uuid = matches[0].attr("uuid");
        nb::object creating = self.attr("create_scope_mapping")(session, sync_source_id, identifier, scope_uuid,
                                                                "update_statistics"_a = false);
        co_await std::move(creating);
        ++created;
    }
    co_await recount_through(self, session, sync_source_id);
    co_return nb::int_(created);
}

bridge::Task<bool> has_native_source(nb::object session) {
    nb::object native = globals["BACKENDS"].attr("NATIVE").attr("value");
    nb::object sources = co_await globals["crud_feedsets"].attr("list_feedsets")(session);
    for (nb::handle source : sources)
        if (source.attr("backend").equal(native))
            co_return true;
    co_return false;
}

// Creates the default source of the native backend unless one exists. An
// agent started at the same moment may create it between the look and the
// insert: its source serves as well, so only a name taken by a source of
// another backend is an error.
bridge::Task<void> init_feedsets() {
    nb::object session_block = globals["get_db_session_context"]();
    co_await bridge::async_with(session_block, [](nb::object session) -> bridge::Task<void> {
        if (co_await has_native_source(session))
            co_return;
        nb::object native = globals["BACKENDS"].attr("NATIVE").attr("value");
        bridge::CaughtError taken;
        try {
            co_await globals["crud_feedsets"].attr("create_sync_source")(session, "ZN datasets", native, nb::dict());
        } catch (nb::python_error& e) {
            if (!e.matches(globals["SyncSourceNameAlreadyExistsError"]))
                throw;
            taken = e;
        }
        if (taken && !co_await has_native_source(session))
            taken.rethrow();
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
    for (const char* name : {"Parcelings", "SyncItemCounts"})
        globals.import_name("tavelo_sync_agent.models.parcelings", name);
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
    for (const char* name : {"select", "update", "delete", "case", "func", "and_"})
        globals.import_name("sqlalchemy", name);
    globals.import_name("sqlalchemy.exc", "IntegrityError");
    globals.import_name("sqlalchemy.ext.asyncio", "AsyncSession");
}

}  // namespace

BRIDGE_MODULE(feedsets, m) {
    globals.bind(m);
    import_names();

    nb::object str = bridge::builtin("str"), dict = bridge::builtin("dict"), any = bridge::typing("Any");
    nb::object optional = bridge::typing("Optional");
    nb::object session = globals["AsyncSession"], schema = globals["SyncSourceSchema"];
    nb::object integer = bridge::builtin("int"), boolean = bridge::builtin("bool");
    nb::object uuid = nb::module_::import_("uuid").attr("UUID");
    nb::object error_row = globals["SyncSourceErrors"], mapping_row = globals["SyncSourceScopeMapping"];

    bridge::def_function(m, "_dataclass_to_dict_with_str_path", &dataclass_to_dict_with_str_path,
                         bridge::arg("dc_instance", any), bridge::returns(dict));
    bridge::def_function(m, "_source_to_schema", &source_to_schema, bridge::arg("orm"));

    nb::class_<CRUD_feedsets> store(m, "CRUD_feedsets", nb::dynamic_attr());
    store.def(nb::init<>());
    bridge::def_async_method(store, "create_sync_source", &create_sync_source, bridge::arg("session", session),
                             bridge::arg("name", str), bridge::arg("backend", str), bridge::arg("config_data", dict),
                             bridge::arg("default_scope", optional[uuid]) = nb::none(),
                             bridge::arg("autoassign_scope_mapping", boolean) = false, bridge::returns(schema));
    bridge::def_async_method(store, "list_feedsets", &list_feedsets, bridge::arg("session", session),
                             bridge::returns(bridge::typing("List")[schema]));
    bridge::def_async_method(store, "read_sync_source", &read_sync_source, bridge::arg("session", session),
                             bridge::arg("source_id", integer), bridge::returns(schema));
    bridge::def_async_method(store, "read_sync_source_by_name", &read_sync_source_by_name,
                             bridge::arg("session", session), bridge::arg("name", str), bridge::returns(schema));
    bridge::def_async_method(store, "update_sync_source", &update_sync_source, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("name", optional[str]) = nb::none(),
                             bridge::arg("status", optional[globals["SyncSourceStatus"]]) = nb::none(),
                             bridge::arg("owner", optional[str]) = nb::none(),
                             bridge::arg("default_scope", optional[uuid]) = nb::none(),
                             bridge::arg("config_data", optional[dict]) = nb::none(),
                             bridge::arg("autoassign_scope_mapping", optional[boolean]) = nb::none(),
                             bridge::arg("update_statistics", boolean) = false, bridge::returns(schema));
    bridge::def_async_method(store, "set_sync_source_owner", &set_sync_source_owner, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("owner", optional[str]),
                             bridge::returns(schema));
    bridge::def_async_method(store, "delete_sync_source", &delete_sync_source, bridge::arg("session", session),
                             bridge::arg("source_id", integer), bridge::returns(nb::none()));
    bridge::def_async_method(store, "add_sync_source_error", &add_sync_source_error,
                             bridge::arg("session", session), bridge::arg("sync_source_id", integer),
                             bridge::arg("sync_iteration", integer),
                             bridge::arg("log_exception", bridge::builtin("Exception")),
                             bridge::arg("log_context", optional[str]) = nb::none(),
                             bridge::arg("log_traceback", optional[str]) = nb::none(), bridge::returns(nb::none()));
    bridge::def_async_method(store, "read_sync_source_errors", &read_sync_source_errors,
                             bridge::arg("session", session), bridge::arg("sync_source_id", integer),
                             bridge::arg("skip", integer) = 0, bridge::arg("limit", integer) = 100,
                             bridge::arg("viewed", optional[boolean]) = nb::none(),
                             bridge::returns(bridge::typing("Sequence")[error_row]));
    bridge::def_async_method(store, "set_sync_source_error_viewed", &set_sync_source_error_viewed,
                             bridge::arg("session", session), bridge::arg("error_id", integer),
                             bridge::arg("viewed", boolean), bridge::returns(error_row));
    bridge::def_async_method(store, "mark_all_sync_source_errors_viewed", &mark_all_sync_source_errors_viewed,
                             bridge::arg("session", session), bridge::arg("sync_source_id", integer),
                             bridge::returns(integer));
    bridge::def_async_method(store, "create_scope_mapping", &create_scope_mapping, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("scope_identifier", str),
                             bridge::arg("scope_uuid", uuid), bridge::arg("update_statistics", boolean) = false,
                             bridge::returns(mapping_row));
    bridge::def_async_method(store, "update_scope_mapping", &update_scope_mapping, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("scope_identifier", str),
                             bridge::arg("scope_uuid", uuid), bridge::arg("update_statistics", boolean) = false,
                             bridge::returns(mapping_row));
    bridge::def_async_method(store, "delete_scope_mapping", &delete_scope_mapping, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("scope_identifier", str),
                             bridge::returns(nb::none()));
    bridge::def_async_method(store, "get_unmapped_scope_identifiers", &get_unmapped_scope_identifiers,
                             bridge::arg("session", session),
                             bridge::arg("sync_source_id", optional[integer]) = nb::none(),
                             bridge::returns(bridge::typing("List")[str]));
    bridge::def_async_method(store, "autoassign_scope_mappings", &autoassign_scope_mappings,
                             bridge::arg("session", session), bridge::arg("sync_source_id", integer),
                             bridge::returns(integer));
    bridge::def_async_method(store, "reset_parcelings", &reset_parcelings, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("include_successful", boolean) = false,
                             bridge::returns(integer));

    bridge::def_async(m, "validate_config_data", &validate_config_data, bridge::arg("config_data", dict),
                      bridge::arg("backend", str),
                      bridge::arg("current_sync_source", optional[globals["Feedsets"]]) = nb::none(),
                      bridge::returns(any));
    bridge::def_async(m, "init_feedsets", &init_feedsets);
    m.attr("crud_feedsets") = store();
}
