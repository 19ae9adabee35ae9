// The dataset record of a sync item, created or brought up to date on the
// platform's remote server and, for live datasets, in its local database.
#include "common.hpp"

namespace ferry {
namespace {

using namespace nb::literals;

// Python's != as a C++ bool. An object compared with itself counts as equal without its own
// comparison being called. A comparison that raises returns -1, which must become an exception
// here or the Python error would stay pending.
bool differs(nb::handle left, nb::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_NE);
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// set(values): keywords compare without order or repeats.
nb::object as_set(nb::handle values) {
    // The values must be iterable and hashable; None raises a TypeError.
    nb::object set = nb::steal(PySet_New(values.ptr()));
    if (!set.is_valid())
        throw nb::python_error();
    return set;
}

// The existing map with the descriptor's entries written over it.
nb::dict merged_attributes(nb::handle existing, nb::handle wanted) {
    // A fresh map, so the existing record is not altered. Existing {"a": "1", "b": "2"} with
    // wanted {"b": "3"} gives {"a": "1", "b": "3"}: a key missing from the descriptor is kept, not
    // deleted. An existing value of None counts as an empty map.
    nb::dict merged;
    if (!existing.is_none() && PyDict_Merge(merged.ptr(), existing.ptr(), 1) < 0)
        throw nb::python_error();
    for (nb::handle item : wanted.attr("items")()) {
        nb::object pair = nb::borrow(item);
        merged[pair[0]] = pair[1];
    }
    return merged;
}

// The record that creates the dataset: the remote or the local kind.
nb::object creation_record(nb::handle record_type, nb::handle s_item, nb::handle ds_info) {
    // Both UUIDs come from the sync item, not from the descriptor's own fields, because the item
    // is what correct_item_uuid brings into line with the platform. The remote and local record
    // types take the same keywords, so one call serves both.
    return record_type("uuid"_a = s_item.attr("datasetUUID"), "alt_uid"_a = ds_info.attr("alt_uid"),
                       "collected"_a = ds_info.attr("created"), "name"_a = ds_info.attr("name"),
                       "creator"_a = ds_info.attr("creator"), "description"_a = ds_info.attr("description"),
                       "keywords"_a = ds_info.attr("keywords"), "ranking"_a = ds_info.attr("ranking"),
                       "scope_uuid"_a = s_item.attr("scopeUUID"), "attributes"_a = ds_info.attr("attributes"));
}

// What a read gives, or none when the dataset is not found.
template <class Read>
nb::object unless_not_found(Read read) {
    try {
        return read();
    } catch (nb::python_error& e) {
        // Only a not-found becomes none. Swallowing other errors, such as a lost connection, would
        // make the callers create a record that may already exist.
        if (!is_dataset_not_found(e))
            throw;
        return nb::none();
    }
}

// The item takes the platform's UUID: in the store when the caller gave its
// session, and always in the record the backend holds.
bridge::Task<void> correct_item_uuid(nb::object s_item, nb::object session, nb::object dataset_uuid) {
    if (!session.is_none()) {
        nb::object store = globals["crud_parcelings"];
        nb::object updating = store.attr("update_sync_item_instance")(session, s_item, "dataset_uuid"_a = dataset_uuid);
        co_await std::move(updating);
    }
    // Comes after the awaited store update, so it is not reached when that update raises. The
    // update and creation calls that follow read the UUID from here.
    s_item.attr("datasetUUID") = dataset_uuid;
}

void require_instance(nb::handle update, nb::handle update_type, const char* message) {
    if (!nb::isinstance(update, update_type))
        bridge::raise(PyExc_ValueError, line(message, update));
}

// The item must already carry the UUID of `existing`, since the update is addressed by the item's
// UUID and not by the record passed in.
void update_remote_dataset(nb::handle s_item, nb::handle ds_info, nb::handle sync_record, nb::handle existing) {
    nb::object update_type = globals["DatasetUpdateRem"];
    // The function is looked up on the module and could be replaced there, which is why the type
    // of what it returns is checked before anything is sent.
    auto [needed, update] =
        bridge::unpack_pair(globals["compare_and_prepare_update"](ds_info, existing, "updateSchema"_a = update_type));
    if (bridge::truth(needed)) {
        require_instance(update, update_type, "Dataset update object is not a remote dataset update object: ");
        globals["dataset_update"](s_item.attr("datasetUUID"), update);
        logger.info("Dataset record updated on remote server.");
        sync_record.attr("add_log")("Dataset record updated on remote server.");
    } else {
        logger.info("Dataset record found on remote server, no update needed.");
        sync_record.attr("add_log")("Dataset record found on remote server, already up to date.");
    }
}

// Step by step as the backend expects: by UUID, by alternative identifier on
// the server, then a local record's UUID before creating the remote record.
bridge::Task<void> find_or_create_remote(nb::object s_item, nb::object ds_info, nb::object sync_record,
                                         nb::object session, nb::object session_tavelo) {
    nb::object existing = unless_not_found([&] { return globals["dataset_read"](s_item.attr("datasetUUID")); });
    if (!existing.is_none()) {
        sync_record.attr("add_log")("Dataset record found on remote server (by uuid).");
        update_remote_dataset(s_item, ds_info, sync_record, existing);
        co_return;
    }
    nb::object alt_uid = ds_info.attr("alt_uid");
    // Without an alternative identifier there is nothing more to search by, and the record is
    // created under the item's present UUID.
    if (!alt_uid.is_none()) {
        existing = unless_not_found(
            [&] { return globals["dataset_read_by_alt_uid"](alt_uid, s_item.attr("scopeUUID")); });
        if (!existing.is_none()) {
            nb::object platform_uuid = existing.attr("uuid");
            // Has to precede update_remote_dataset, which would otherwise address the update to
            // the item's old UUID.
            co_await correct_item_uuid(s_item, session, platform_uuid);
            sync_record.attr("add_log")(
                "Dataset record found on remote server (by alt_uid), updating uuid to match the one on the "
                "remote server.");
            update_remote_dataset(s_item, ds_info, sync_record, existing);
            co_return;
        }
        // This lookup supplies only a UUID. If the item holds A and the local record B, the item
        // becomes B and the remote record is then created as B, so both sides share one
        // identifier. Finding nothing is an ordinary outcome and leads on to the creation below.
        try {
            nb::object local = globals["dao_dataset"].attr("read_by_uuid_and_alt_uid")(
                alt_uid, s_item.attr("scopeUUID"), session_tavelo);
            nb::object local_uuid = local.attr("uuid");
            // When the UUIDs already agree, the write to the store is skipped.
            if (differs(local_uuid, s_item.attr("datasetUUID"))) {
                co_await correct_item_uuid(s_item, session, local_uuid);
                logger.info("Dataset record found on local server (by alt_uid), updating uuid to match the one "
                            "on the local server.");
                sync_record.attr("add_log")("Found alt_uid in a dataset on the local server, updating uuid ...");
            }
        } catch (nb::python_error& e) {
            if (!is_dataset_not_found(e))
                throw;
        }
    }
    globals["dataset_create"](creation_record(globals["DatasetCreate"], s_item, ds_info));
    logger.info("Dataset record created on remote server.");
    sync_record.attr("add_log")("Dataset record created on remote server.");
}

void create_or_update_local(nb::handle s_item, nb::handle ds_info, nb::handle sync_record,
                            nb::handle session_tavelo) {
    nb::object dao = globals["dao_dataset"];
    nb::object local = unless_not_found([&] {
        return dao.attr("read")(s_item.attr("datasetUUID"), "session"_a = session_tavelo);
    });
    if (!local.is_none()) {
        sync_record.attr("add_log")("Dataset record found on local server (Live Dataset).");
    } else {
        nb::object record = creation_record(globals["DatasetCreateLocal"], s_item, ds_info);
        // What create returns takes the place of the record read, so a new record goes through the
        // same comparison as a found one.
        local = dao.attr("create")(record, "session"_a = session_tavelo);
        sync_record.attr("add_log")("Dataset record created on local server.");
    }
    nb::object update_type = globals["DatasetUpdateLocal"];
    auto [needed, update] =
        bridge::unpack_pair(globals["compare_and_prepare_update"](ds_info, local, "updateSchema"_a = update_type));
    if (bridge::truth(needed)) {
        require_instance(update, update_type, "Dataset update object is not a local dataset update object: ");
        dao.attr("update")(s_item.attr("datasetUUID"), update, "session"_a = session_tavelo);
        sync_record.attr("add_log")("Dataset record updated on local server.");
        logger.info("Dataset record updated on local server.");
    } else {
        sync_record.attr("add_log")("Dataset record found on local server, no update needed.");
        logger.info("Dataset record found on local server, no update needed.");
    }
}

}  // namespace

// Two sessions are in play: `session` comes from the caller, may be None and serves the sync
// item's store, while session_tavelo is opened here for the platform's local database.
bridge::Task<void> create_or_update_dataset(nb::object live_mode, nb::object s_item, nb::object ds_info,
                                            nb::object sync_record, nb::object session) {
    nb::object section = sync_record.attr("task")("Creating or updating dataset on remote server");
    // The lambdas capture this coroutine's parameters by reference. That holds because each
    // with_awaiting is awaited here, which keeps this frame alive, and because with_awaiting keeps
    // its own copy of the lambda while the body is suspended.
    co_await with_awaiting(section, [&](nb::object) -> bridge::Task<void> {
        nb::object platform_session = globals["get_db_session_context_tavelo"]();
        co_await with_awaiting(platform_session, [&](nb::object session_tavelo) -> bridge::Task<void> {
            co_await find_or_create_remote(s_item, ds_info, sync_record, session, session_tavelo);
            // Follows the remote step because that step may change the item's UUID, by which the
            // local record is read and created.
            if (bridge::truth(live_mode))
                create_or_update_local(s_item, ds_info, sync_record, session_tavelo);
        });
    });
}

// Returns a pair: whether an update is needed, and the update object, which is empty when it is
// not. Creator and creation time are not compared, so a change in those alone leads to no update.
nb::object compare_and_prepare_update(nb::object ds_info, nb::object existing_dataset, nb::object updateSchema) {
    if (existing_dataset.is_none())
        return nb::make_tuple(false, updateSchema());
    nb::dict changes;
    // A wanted None counts as a value: with description None against "old", the change is passed
    // on as None and not left out.
    for (const char* field : {"alt_uid", "name", "description"}) {
        nb::object wanted = ds_info.attr(field);
        if (differs(wanted, existing_dataset.attr(field)))
            changes[field] = wanted;
    }
    nb::object keywords = ds_info.attr("keywords");
    // ["a", "b", "a"] against ["b", "a"] is no change. When the sets do differ, the descriptor's
    // keywords are passed on as given, with their order and repeats.
    if (differs(as_set(keywords), as_set(existing_dataset.attr("keywords"))))
        changes["keywords"] = keywords;
    nb::object ranking = ds_info.attr("ranking");
    if (differs(ranking, existing_dataset.attr("ranking")))
        changes["ranking"] = ranking;
    nb::object attributes = ds_info.attr("attributes");
    nb::object existing_attributes = existing_dataset.attr("attributes");
    if (differs(attributes, existing_attributes))
        changes["attributes"] = merged_attributes(existing_attributes, attributes);
    if (changes.size() == 0)
        return nb::make_tuple(false, updateSchema());
    // Only the fields that differ are passed: if just the ranking went from 0 to 2, the call is
    // updateSchema(ranking=2).
    return nb::make_tuple(true, updateSchema(**changes));
}

}  // namespace ferry
