// The sync-item store: the queue of datasets each sync source has to upload.
// Operations take the caller's session, commit only where they write, and
// return items as SyncItemSchema records, never as rows.
#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;

// The store keeps no state: the class only groups the operations. Like a
// Python class, its instance takes attributes (callers and tests patch
// methods on the singleton) and its methods accept any `self`.
struct ParcelingsCrud {};

// Identifiers per IN list when looking up the datasets a source already has.
constexpr Py_ssize_t lookup_batch_size = 10000;

// How long an item that failed `attempts` times waits before it is due again;
// the last row holds for every higher count.
struct RetryWindow {
    int attempts;
    int seconds;
};
constexpr RetryWindow retry_windows[] = {
    {1, 20 * 60}, {2, 60 * 60}, {3, 2 * 60 * 60}, {4, 8 * 60 * 60}, {5, 24 * 60 * 60},
};

nb::object item_column(const char* name) { return globals["Parcelings"].attr(name); }

// `value < 0` with Python's rules (a None raises TypeError, as in Python).
bool is_negative(nb::handle value) { return bridge::truth(bridge::compare(value, nb::int_(0), Py_LT)); }

// An always-true condition, for a filter that does not apply.
nb::object no_condition() { return globals["sa_text"]("1=1"); }

// `column IS NULL OR column IN (values)`.
nb::object null_or_in(nb::handle column, nb::handle values) {
    return globals["or_"](column.attr("is_")(nb::none()), column.attr("in_")(values));
}

nb::object item_to_schema(nb::handle orm, nb::handle include_sync_record) {
    bool with_sync_record = bridge::truth(include_sync_record);
    nb::str sync_record_key("sync_record");
    nb::dict fields;
    // Held by name: an accessor chain is evaluated lazily, after the
    // temporaries holding its base (a computed __table__) are gone.
    nb::object columns = orm.attr("__table__").attr("columns");
    for (nb::handle column : columns) {
        nb::object key = column.attr("key");
        // A list defers the column: reading it would load it, which under
        // asyncio fails.
        if (!with_sync_record && key.equal(sync_record_key))
            fields[key] = nb::none();
        else
            fields[key] = nb::getattr(orm, key);
    }
    fields["sync_source"] = orm.attr("sync_source");
    return globals["SyncItemSchema"](**fields);
}

nb::object to_schema(nb::handle orm, bool include_sync_record = true) {
    return globals["_item_to_schema"](orm, include_sync_record);
}

// ---- reads ----

bridge::Task<nb::object> find_item(nb::object session, nb::object sync_item_id) {
    nb::object query = globals["select"](globals["Parcelings"]).attr("where")(bridge::eq(item_column("id"), sync_item_id));
    nb::object result = co_await session.attr("execute")(query);
    nb::object row = result.attr("scalar_one_or_none")();
    if (row.is_none())
        bridge::raise(globals["SyncItemNotFoundError"], sync_item_id);
    co_return row;
}

// The source with its scope mappings, in one statement: joined to its mappings
// rather than loaded by a second select. The mappings' link back to the
// source is left lazy, which the identity map answers without a query.
bridge::Task<nb::object> find_source(nb::object session, nb::object sync_source_id) {
    nb::object Feedsets = globals["Feedsets"];
    nb::object with_mappings = globals["joinedload"](Feedsets.attr("scope_mappings"))
                                   .attr("lazyload")(globals["SyncSourceScopeMapping"].attr("sync_source"));
    nb::object query = globals["select"](Feedsets)
                           .attr("options")(with_mappings)
                           .attr("where")(bridge::eq(Feedsets.attr("id"), sync_source_id));
    nb::object result = co_await session.attr("execute")(query);
    nb::object row = result.attr("unique")().attr("scalar_one_or_none")();
    if (row.is_none())
        bridge::raise(globals["SyncSourceNotFoundError"], sync_source_id);
    co_return row;
}

bridge::Task<nb::object> read_sync_item(nb::handle, nb::object session, nb::object sync_item_id) {
    nb::object row = co_await find_item(session, sync_item_id);
    co_return to_schema(row);
}

bridge::Task<nb::object> get_last_sync_item(nb::handle, nb::object session, nb::object sync_source_id) {
    nb::object query = globals["select"](globals["Parcelings"])
                           .attr("where")(bridge::eq(item_column("sync_source_id"), sync_source_id))
                           .attr("order_by")(item_column("syncPriority").attr("desc")())
                           .attr("limit")(1);
    nb::object result = co_await session.attr("execute")(query);
    nb::object row = result.attr("scalar_one_or_none")();
    if (row.is_none())
        co_return nb::none();
    co_return to_schema(row);
}

// ---- queueing ----

// One discovered dataset, its attributes read before anything is written.
struct Entry {
    nb::object identifier, dataset_uuid, scope_identifier, owner, sync_priority;
};

std::vector<Entry> read_entries(nb::handle parcelings) {
    std::vector<Entry> entries;
    for (nb::handle record : parcelings)
        entries.push_back({record.attr("dataIdentifier"), record.attr("datasetUUID"), record.attr("scopeIdentifier"),
                           record.attr("owner"), record.attr("syncPriority")});
    return entries;
}

// Identifier -> index of its last entry, in the order identifiers first
// appear: one row per dataset, with the latest report's values.
nb::dict latest_entries(const std::vector<Entry>& entries) {
    nb::dict latest;
    for (size_t i = 0; i < entries.size(); ++i)
        latest[entries[i].identifier] = nb::int_(i);
    return latest;
}

// Identifier -> id of the source's rows for the given identifiers, looked up
// one IN list per batch.
bridge::Task<nb::object> known_items(nb::object session, nb::object sync_source_id, nb::object identifiers) {
    nb::dict known;
    Py_ssize_t total = nb::len(identifiers);
    for (Py_ssize_t start = 0; start < total; start += lookup_batch_size) {
        nb::object batch = identifiers[nb::slice(start, start + lookup_batch_size, Py_ssize_t(1))];
        nb::object data_identifier = item_column("dataIdentifier");
        nb::object query = globals["select"](data_identifier, item_column("id"))
                               .attr("where")(bridge::eq(item_column("sync_source_id"), sync_source_id),
                                              data_identifier.attr("in_")(batch));
        nb::object result = co_await session.attr("execute")(query);
        for (nb::handle row : result.attr("all")())
            known[row[0]] = row[1];
    }
    co_return known;
}

nb::dict new_row(nb::handle sync_source_id, const Entry& entry) {
    nb::object dataset_uuid = entry.dataset_uuid;
    if (dataset_uuid.is_none())
        dataset_uuid = globals["uuid"].attr("uuid4")();
    nb::dict row;
    row["sync_source_id"] = sync_source_id;
    row["dataIdentifier"] = entry.identifier;
    row["datasetUUID"] = dataset_uuid;
    row["scopeIdentifier"] = entry.scope_identifier;
    row["owner"] = entry.owner;
    row["syncPriority"] = entry.sync_priority;
    return row;
}

// A known dataset queued again: fresh, with the new report's priority, scope
// identifier and owner (a missing one clears the stored value).
nb::dict requeue(nb::handle item_id, const Entry& entry) {
    nb::dict row;
    row["id"] = item_id;
    row["syncPriority"] = entry.sync_priority;
    row["scopeIdentifier"] = entry.scope_identifier;
    row["owner"] = entry.owner;
    row["synchronized"] = false;
    row["attempts"] = 0;
    return row;
}

// One bulk statement each, executed for all their parameter sets.
bridge::Task<void> write_batch(nb::object session, nb::object create_list, nb::object update_list) {
    if (nb::len(create_list) > 0) {
        nb::object inserting = session.attr("execute")(globals["insert"](globals["Parcelings"]), create_list);
        co_await inserting;
    }
    if (nb::len(update_list) > 0) {
        nb::object updating = session.attr("execute")(globals["update"](globals["Parcelings"]), update_list);
        co_await updating;
    }
}

bridge::Task<void> create_parcelings(nb::handle, nb::object session, nb::object sync_source_id,
                                     nb::object parcelings) {
    if (!bridge::truth(parcelings))
        co_return;
    std::vector<Entry> entries = read_entries(parcelings);
    // Rows of a missing source would be inherited by the next source that
    // reuses its id.
    co_await find_source(session, sync_source_id);

    nb::dict latest = latest_entries(entries);
    nb::object identifiers = nb::list(latest.keys());
    nb::object found = co_await known_items(session, sync_source_id, identifiers);
    nb::dict known = nb::borrow<nb::dict>(found);

    nb::list create_list, update_list;
    for (auto [identifier, index] : latest) {
        const Entry& entry = entries[nb::cast<size_t>(index)];
        if (known.contains(identifier)) {
            nb::object item_id = known[identifier];
            update_list.append(requeue(item_id, entry));
        }
        else
            create_list.append(new_row(sync_source_id, entry));
    }

    // A savepoint around the writes: when one fails, none of the batch stays
    // pending for a later commit of the caller's session.
    bridge::AsyncContext savepoint(session.attr("begin_nested")());
    co_await savepoint.enter();
    bridge::CaughtError failure;
    try {
        co_await write_batch(session, create_list, update_list);
    } catch (...) {
        failure = bridge::to_python_error(std::current_exception());
    }
    co_await savepoint.exit(std::move(failure));
    co_await session.attr("commit")();
}

// ---- updates ----

bridge::Task<nb::object> update_sync_item(nb::handle, nb::object session, nb::object sync_item_id,
                                          nb::object dataset_uuid, nb::object sync_priority,
                                          nb::object has_priority, nb::object attempts, nb::object sync_record,
                                          nb::object synchronized) {
    nb::object row = co_await find_item(session, sync_item_id);

    // Only None means "unchanged": False, 0 and {} are written.
    const std::pair<const char*, nb::handle> assignments[] = {
        {"datasetUUID", dataset_uuid}, {"syncPriority", sync_priority}, {"hasPriority", has_priority},
        {"synchronized", synchronized}, {"attempts", attempts},         {"sync_record", sync_record},
    };
    nb::dict values;
    for (const auto& [column, value] : assignments)
        if (!value.is_none())
            values[column] = value;

    nb::object statement = globals["update"](globals["Parcelings"])
                               .attr("where")(bridge::eq(item_column("id"), sync_item_id));
    if (nb::len(values) > 0)
        statement = statement.attr("values")(**values);
    // Sent even with nothing to assign: the table then renews last_update.
    co_await session.attr("execute")(statement);
    co_await session.attr("commit")();
    co_await session.attr("refresh")(row);
    co_return to_schema(row);
}

bridge::Task<nb::object> update_sync_item_instance(nb::handle self, nb::object session, nb::object sync_item,
                                                   nb::object dataset_uuid, nb::object sync_priority,
                                                   nb::object has_priority, nb::object attempts,
                                                   nb::object sync_record, nb::object synchronized) {
    nb::object update = self.attr("update_sync_item");
    nb::object updating = update(session, sync_item.attr("id"), "dataset_uuid"_a = dataset_uuid,
                                 "sync_priority"_a = sync_priority, "has_priority"_a = has_priority,
                                 "attempts"_a = attempts, "sync_record"_a = sync_record,
                                 "synchronized"_a = synchronized);
    nb::object record = co_await updating;
    co_return record;
}

// ---- the next due item ----

// Which items the source may upload at all: the native store takes any scope;
// other sources only mapped identifiers, plus items without one when a
// default scope catches them.
nb::object scope_filter(nb::handle source) {
    nb::object native = globals["BACKENDS"].attr("NATIVE").attr("value");
    if (source.attr("backend").equal(native))
        return no_condition();
    nb::list mapped;
    for (nb::handle mapping : source.attr("scope_mappings"))
        mapped.append(mapping.attr("scope_identifier"));
    nb::object scope_identifier = item_column("scopeIdentifier");
    if (source.attr("default_scope").is_none())
        return scope_identifier.attr("in_")(mapped);
    return null_or_in(scope_identifier, mapped);
}

// Items whose owner has credentials here; every item when owners do not count.
nb::object owner_filter(nb::handle available_user_subs) {
    if (available_user_subs.is_none())
        return no_condition();
    return null_or_in(item_column("owner"), available_user_subs);
}

// Fresh items, or failed ones whose retry window has passed since their last
// failure. Bounds are bound values, so the database compares with constants;
// comparisons are strict and the clock is UTC, as the table stamps rows.
nb::object due_condition() {
    nb::object attempts = item_column("attempts"), last_update = item_column("last_update");
    nb::object now = globals["datetime"].attr("now")(globals["timezone"].attr("utc"));
    nb::object timedelta = globals["timedelta"];
    nb::list due;
    due.append(bridge::eq(attempts, 0));
    for (const RetryWindow& window : retry_windows) {
        bool last = &window == std::end(retry_windows) - 1;
        nb::object count = last ? bridge::compare(attempts, nb::int_(window.attempts), Py_GE)
                                : bridge::eq(attempts, window.attempts);
        nb::object bound = now - timedelta("seconds"_a = window.seconds);
        due.append(count & bridge::compare(last_update, bound, Py_LT));
    }
    return globals["or_"](*due);
}

nb::object pending_items(nb::handle sync_source_id, nb::handle scope, nb::handle owner) {
    // Equality on the flag (not NOT synchronized) keeps the next-item index's
    // columns usable for the seek. The item's source is the one just read,
    // still in the session: a lazy link finds it there instead of selecting
    // it (and its mappings) again.
    return globals["select"](globals["Parcelings"])
        .attr("options")(globals["lazyload"](item_column("sync_source")))
        .attr("where")(bridge::eq(item_column("sync_source_id"), sync_source_id),
                       bridge::eq(item_column("synchronized"), false), scope, owner);
}

bridge::Task<nb::object> first_row(nb::object session, nb::object query) {
    nb::object result = co_await session.attr("execute")(query);
    co_return result.attr("scalars")().attr("first")();
}

bridge::Task<nb::object> read_next_sync_item(nb::handle, nb::object session, nb::object sync_source_id,
                                             nb::object offset, nb::object available_user_subs) {
    // Held until the item is built: the identity map keeps only what is referenced.
    nb::object source = co_await find_source(session, sync_source_id);
    nb::object scope = scope_filter(source);
    nb::object owner = owner_filter(available_user_subs);

    nb::object has_priority = item_column("hasPriority").attr("desc")();
    nb::object sync_priority = item_column("syncPriority").attr("desc")();
    nb::object fresh = pending_items(sync_source_id, scope, owner)
                           .attr("where")(bridge::eq(item_column("attempts"), 0))
                           .attr("order_by")(has_priority, sync_priority)
                           .attr("offset")(offset)
                           .attr("limit")(1);
    nb::object row = co_await first_row(session, fresh);
    if (row.is_none()) {
        nb::object due = pending_items(sync_source_id, scope, owner)
                             .attr("where")(due_condition())
                             .attr("order_by")(item_column("attempts").attr("asc")(), has_priority, sync_priority)
                             .attr("offset")(offset)
                             .attr("limit")(1);
        row = co_await first_row(session, due);
    }
    if (row.is_none())
        co_return nb::none();
    co_return to_schema(row);
}

// ---- listing and search ----

nb::object sort_column(nb::handle order_by) {
    nb::object keys = globals["SyncItemSortKey"];
    const std::pair<const char*, const char*> columns[] = {
        {"id", "id"}, {"last_update", "last_update"}, {"attempts", "attempts"}, {"syncpriority", "syncPriority"}};
    for (const auto& [member, column] : columns)
        if (bridge::truth(bridge::eq(order_by, keys.attr(member))))
            return item_column(column);
    return item_column("id");
}

// The text as one FTS5 phrase: backslashes become slashes (path separators),
// quotes are doubled, so operators, column prefixes and parentheses inside
// are plain text and no input can make the match fail. The query parser
// stops reading at a NUL, which would leave the phrase unterminated; the
// tokenizer splits words there, as at a space.
nb::object phrase_of(nb::handle query) {
    nb::object normalized = query.attr("replace")("\\", "/").attr("replace")(nb::str("\0", 1), " ");
    nb::object quoted = normalized.attr("replace")("\"", "\"\"");
    return nb::str("\"") + quoted + nb::str("\"");
}

bool searches(nb::handle query) { return !query.is_none() && bridge::truth(query.attr("strip")()); }

nb::object search_condition(nb::handle query) {
    nb::object match = globals["sa_text"]("parcelings_fts MATCH :query").attr("bindparams")("query"_a = phrase_of(query));
    nb::object fts_subquery = globals["select"](globals["sa_literal_column"]("rowid").attr("label")("id"))
                                  .attr("select_from")(globals["sa_text"]("parcelings_fts"))
                                  .attr("where")(match);
    return item_column("id").attr("in_")(fts_subquery);
}

bridge::Task<nb::object> list_parcelings(nb::handle, nb::object session, nb::object source_id,
                                         nb::object is_synchronized, nb::object has_priority,
                                         nb::object scope_identifier, nb::object query, nb::object order_by,
                                         nb::object order_direction, nb::object offset, nb::object limit) {
    if (is_negative(offset))
        offset = nb::int_(0);
    // SQLite reads a negative LIMIT as "no limit".
    if (!limit.is_none() && is_negative(limit))
        limit = nb::int_(0);

    nb::object statement = globals["select"](globals["Parcelings"])
                               .attr("where")(bridge::eq(item_column("sync_source_id"), source_id));
    const std::pair<const char*, nb::handle> filters[] = {
        {"synchronized", is_synchronized}, {"hasPriority", has_priority}, {"scopeIdentifier", scope_identifier}};
    for (const auto& [column, value] : filters)
        if (!value.is_none())
            statement = statement.attr("where")(bridge::eq(item_column(column), value));
    if (searches(query))
        statement = statement.attr("where")(search_condition(query));

    nb::object column = sort_column(order_by);
    bool descending = bridge::truth(bridge::eq(order_direction, globals["OrderDirection"].attr("desc")));
    nb::object order = descending ? column.attr("desc")() : column.attr("asc")();
    statement = statement.attr("order_by")(order)
                    .attr("offset")(offset)
                    .attr("limit")(limit)
                    .attr("options")(globals["defer"](item_column("sync_record")));

    nb::object result = co_await session.attr("execute")(statement);
    nb::list items;
    for (nb::handle row : result.attr("scalars")().attr("all")())
        items.append(to_schema(row, false));
    co_return items;
}

void import_names() {
    globals.import_module("enum", "enum");
    globals.import_module("uuid", "uuid");
    for (const char* name : {"Any", "List", "Optional", "Dict"})
        globals.import_name("typing", name);
    for (const char* name : {"datetime", "timedelta", "timezone"})
        globals.import_name("datetime", name);
    globals.import_name("sqlalchemy.ext.asyncio", "AsyncSession");
    for (const char* name : {"defer", "joinedload", "lazyload"})
        globals.import_name("sqlalchemy.orm", name);
    for (const char* name : {"select", "insert", "update", "or_", "ColumnElement", "TextClause"})
        globals.import_name("sqlalchemy", name);
    globals.import_name("sqlalchemy", "text", "sa_text");
    globals.import_name("sqlalchemy", "literal_column", "sa_literal_column");
    globals.import_name("tavelo_sync_agent.backends.backends", "BACKENDS");
    globals.import_name("tavelo_sync_agent.models.parcelings", "Parcelings");
    globals.import_name("tavelo_sync_agent.models.feedsets", "Feedsets");
    globals.import_name("tavelo_sync_agent.models.feedsets", "SyncSourceScopeMapping");
    globals.import_name("tavelo_sync_agent.exceptions.CRUD.parcelings", "SyncItemNotFoundError");
    globals.import_name("tavelo_sync_agent.exceptions.CRUD.feedsets", "SyncSourceNotFoundError");
    globals.import_name("tavelo_sync_agent.schemas", "SyncItemSchema");
    globals.import_name("tavelo_sync_agent.schemas", "SyncItemCreate");
}

}  // namespace

BRIDGE_MODULE(parcelings, m) {
    globals.bind(m);
    import_names();

    nb::object integer = bridge::builtin("int"), str = bridge::builtin("str"), boolean = bridge::builtin("bool");
    nb::object optional = bridge::typing("Optional"), list_of = bridge::typing("List");
    nb::object session = globals["AsyncSession"], schema = globals["SyncItemSchema"];
    nb::object none = nb::none();

    nb::object sort_key = bridge::make_str_enum(
        m, "SyncItemSortKey",
        {{"id", "id"}, {"last_update", "last_update"}, {"attempts", "attempts"}, {"syncpriority", "syncpriority"}});
    nb::object direction = bridge::make_str_enum(m, "OrderDirection", {{"asc", "asc"}, {"desc", "desc"}});

    bridge::def_function(m, "_item_to_schema", &item_to_schema, bridge::arg("orm", globals["Parcelings"]),
                         bridge::arg("include_sync_record", boolean) = true, bridge::returns(schema));

    nb::class_<ParcelingsCrud> store(m, "ParcelingsCrud", nb::dynamic_attr());
    store.def(nb::init<>());

    bridge::def_async_method(store, "create_parcelings", &create_parcelings, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer),
                             bridge::arg("parcelings", list_of[globals["SyncItemCreate"]]), bridge::returns(none));
    bridge::def_async_method(store, "read_sync_item", &read_sync_item, bridge::arg("session", session),
                             bridge::arg("sync_item_id", integer), bridge::returns(schema));
    bridge::def_async_method(store, "read_next_sync_item", &read_next_sync_item, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::arg("offset", integer),
                             bridge::arg("available_user_subs", optional[list_of[str]]) = none,
                             bridge::returns(optional[schema]));
    bridge::def_async_method(store, "list_parcelings", &list_parcelings, bridge::arg("session", session),
                             bridge::arg("source_id", integer),
                             bridge::arg("is_synchronized", optional[boolean]) = none,
                             bridge::arg("has_priority", optional[boolean]) = none,
                             bridge::arg("scope_identifier", optional[str]) = none,
                             bridge::arg("query", optional[str]) = none,
                             bridge::arg("order_by", optional[sort_key]) = none,
                             bridge::arg("order_direction", optional[direction]) = none,
                             bridge::arg("offset", integer) = 0, bridge::arg("limit", integer) = 100,
                             bridge::returns(list_of[schema]));
    bridge::def_async_method(store, "update_sync_item", &update_sync_item, bridge::arg("session", session),
                             bridge::arg("sync_item_id", integer),
                             bridge::arg("dataset_uuid", optional[globals["uuid"].attr("UUID")]) = none,
                             bridge::arg("sync_priority", optional[bridge::builtin("float")]) = none,
                             bridge::arg("has_priority", optional[boolean]) = none,
                             bridge::arg("attempts", optional[integer]) = none,
                             bridge::arg("sync_record", optional[globals["Dict"]]) = none,
                             bridge::arg("synchronized", optional[boolean]) = none, bridge::returns(schema));
    bridge::def_async_method(store, "update_sync_item_instance", &update_sync_item_instance,
                             bridge::arg("session", session), bridge::arg("sync_item", schema),
                             bridge::arg("dataset_uuid", optional[globals["uuid"].attr("UUID")]) = none,
                             bridge::arg("sync_priority", optional[bridge::builtin("float")]) = none,
                             bridge::arg("has_priority", optional[boolean]) = none,
                             bridge::arg("attempts", optional[integer]) = none,
                             bridge::arg("sync_record", optional[globals["Dict"]]) = none,
                             bridge::arg("synchronized", optional[boolean]) = none, bridge::returns(schema));
    bridge::def_async_method(store, "get_last_sync_item", &get_last_sync_item, bridge::arg("session", session),
                             bridge::arg("sync_source_id", integer), bridge::returns(optional[schema]));

    m.attr("crud_parcelings") = store();
}
