// The steps of one source visit that the sync loop delegates: which users
// the agent can act for, discovery of new items, the choice of the next item
// and the sync of one item through its backend.
#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Names are read from here at the moment of use, with globals["..."], so an attribute replaced on
// the module takes effect at the next call. It is empty until the module's start-up code at the
// end binds and fills it.
bridge::ModuleGlobals globals;
// Built on globals and so declared after it: objects at namespace scope in one file are
// constructed in the order they are declared.
const bridge::Logger logger(globals);

// Picks the route in both discovery and sync: true means the backend is asked for its datasets
// directly, false means the manifest manager keeps track of changes. PyObject_IsSubclass gives 1,
// 0 or -1; the -1 comes with a Python error set, for instance when sync_cls is not a class, and is
// thrown instead of being read as an answer.
bool is_database_backend(nb::handle sync_cls) {
    int result = PyObject_IsSubclass(sync_cls.ptr(), globals["SyncSourceDatabaseBase"].ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// Python's len(), which refuses none with a TypeError.
nb::object length(nb::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0)
        throw nb::python_error();
    return nb::int_(size);
}

// traceback.format_exc() of the error being handled, as Python text.
nb::object formatted_traceback() {
    // format_exc reads the exception the interpreter regards as being handled, so the caller must
    // hold a bridge::Handling at this point, as run_sync does. Without one the text would carry no
    // traceback.
    return nb::module_::import_("traceback").attr("format_exc")();
}

// ---- credentials and identities

bool check_owner_credentials(nb::handle sync_source) {
    // An owner counts as usable when it is the logged-in user with a token, or else when an API
    // info record is found for it. Missing credentials give false and a log line, while an error
    // in one of the lookups passes through to the caller.
    nb::object owner = sync_source.attr("owner");
    if (owner.is_none()) {
        logger.warning("Sync source %s requires an owner but none is set.", sync_source.attr("name"));
        return false;
    }
    nb::object settings = globals["get_user_settings"]();
    // A logged-in owner without a token is not refused here; it falls through to the lookup below,
    // which may still find a stored one.
    if (owner.equal(settings.attr("user_sub")) && !settings.attr("token").is_none())
        return true;
    if (!globals["get_api_info_from_user"](owner).is_none())
        return true;
    logger.info("No credentials available for owner of sync source %s.", sync_source.attr("name"));
    return false;
}

// The logged-in user when it has a token, then every user with a stored
// token, each once, in the order met.
nb::list get_available_user_subs() {
    nb::list subs;
    nb::object settings = globals["get_user_settings"]();
    nb::object user_sub = settings.attr("user_sub");
    if (!user_sub.is_none() && !settings.attr("token").is_none())
        subs.append(user_sub);

    // These two packages are imported on the call, not in import_names. Python keeps loaded
    // modules, so later calls cost only a lookup.
    nb::object users = nb::module_::import_("tavelo_client.local.model").attr("Users");
    nb::object select = nb::module_::import_("sqlalchemy").attr("select");
    // The rows are consumed inside the block because the query result depends on the open session;
    // only the collected names leave it.
    bridge::with_block(globals["get_db_session_tavelo"](), [&](nb::object session) {
        // is_not(None) becomes IS NOT NULL in SQL, so a user whose token is an empty string still
        // counts as having one.
        nb::object query = select(users.attr("username")).attr("where")(users.attr("api_token").attr("is_not")(nb::none()));
        // The logged-in user usually has a stored token too, hence the membership test: with "a"
        // logged in and "a" and "b" stored, the result is "a", "b".
        for (nb::handle username : session.attr("execute")(query).attr("scalars")())
            if (!bridge::contains(subs, username))
                subs.append(username);
    });
    return subs;
}

// ---- discovery

// The manager's update map as items to queue; the result says whether there
// were any. Should building them or queueing them fail, the updates go back to
// the manager: they were drained from it and would otherwise wait for the
// dataset's next change. Once queued they stay queued, whatever follows.
bridge::Task<bool> queue_manifest_updates(nb::object sync_source, nb::object manager, nb::object updates,
                                          nb::object session_sync) {
    // Carries the error out of the catch block, so that the updates can be handed back first and
    // the error raised again afterwards.
    bridge::CaughtError failure;
    try {
        nb::list items;
        nb::object create = globals["SyncItemCreate"];
        for (nb::handle entry : updates.attr("items")()) {
            auto [key, mod_time] = bridge::unpack_pair(entry);
            // The modification time doubles as the item's priority. The whole list is built before
            // anything is queued, so an entry that cannot be converted stops the batch before the
            // store is touched.
            items.append(create("dataIdentifier"_a = key, "syncPriority"_a = mod_time));
        }
        nb::object queueing = globals["crud_parcelings"].attr("create_parcelings")(session_sync, sync_source.attr("id"), items);
        co_await queueing;
        co_return bridge::truth(items);
    } catch (...) {
        // No kind of error is singled out: the updates must return to the manager even when the
        // interruption is not an ordinary error.
        failure = bridge::to_python_error(std::current_exception());
    }
    {
        bridge::Handling handling(failure);
        // The updates are walked a second time, from the start, so the argument has to be a
        // mapping that can be read repeatedly. The original key and time go back, not the items
        // built from them.
        for (nb::handle entry : updates.attr("items")()) {
            auto [key, mod_time] = bridge::unpack_pair(entry);
            manager.attr("push_update")(key, mod_time);
        }
    }
    failure.rethrow();
}

// Database backends are asked for what follows the last known item; file backends have their
// changes collected by the manifest manager. Both routes end in create_parcelings, which is called
// even with nothing found, and the source's statistics are refreshed only when there was something
// to queue.
bridge::Task<void> get_new_parcelings(nb::object sync_source, nb::object sync_cls, nb::object sync_config,
                                      nb::object session_sync) {
    if (is_database_backend(sync_cls)) {
        nb::object store = globals["crud_parcelings"];
        // Whatever the store answers is passed on unchecked, so getNewDatasets must cope with none
        // for a source that has no items yet.
        nb::object newest = co_await store.attr("get_last_sync_item")(session_sync, sync_source.attr("id"));
        nb::object found = co_await sync_cls.attr("getNewDatasets")(sync_config, newest);
        logger.info("Found %s new items in remote location, to add to the list of things to synchronize.",
                    length(found));
        co_await globals["crud_parcelings"].attr("create_parcelings")(session_sync, sync_source.attr("id"), found);
        if (bridge::truth(found))
            co_await globals["crud_feedsets"].attr("update_sync_source")(session_sync, sync_source.attr("id"),
                                                                         "update_statistics"_a = true);
        co_return;
    }
    nb::object manifest = co_await globals["crud_manifest"].attr("read_manifest")(session_sync, sync_source.attr("id"));
    // A configuration without this attribute is treated as not being a server folder.
    nb::object is_nfs = bridge::getattr_or(sync_config, "is_server_folder", nb::bool_(false));
    nb::object root = sync_cls.attr("rootPath")(sync_config);
    nb::object manager = globals["manifest_manager"](sync_source.attr("name"), root, manifest,
                                                     "level"_a = sync_cls.attr("level"), "is_NFS"_a = is_nfs,
                                                     "is_single_file"_a = sync_cls.attr("is_single_file"));
    // This empties the manager's pending changes, so from here until they are queued the returned
    // map is what holds them; queue_manifest_updates gives them back if queueing fails.
    nb::object updates = manager.attr("get_updates")();
    logger.info("Found %s new datasets (file base), will add these in the sync queue.", length(updates));
    bool queued_any = co_await queue_manifest_updates(sync_source, manager, updates, session_sync);
    if (queued_any)
        co_await globals["crud_feedsets"].attr("update_sync_source")(session_sync, sync_source.attr("id"),
                                                                     "update_statistics"_a = true);
}

// ---- selection

bool check_live_DS_already_tried(nb::handle s_item, nb::handle session_tavelo) {
    // The sign of an earlier live attempt is an HDF5_CACHE file on the local dataset. No dataset,
    // no file list or no such file all mean that it was not tried.
    try {
        nb::object dataset = globals["dao_dataset"].attr("read")(s_item.attr("datasetUUID"), session_tavelo);
        nb::object files = dataset.attr("files");
        if (files.is_none())
            return false;
        for (nb::handle file : files)
            if (file.attr("type").equal(globals["FileType"].attr("HDF5_CACHE")))
                return true;
        return false;
    } catch (nb::python_error& e) {
        // Only a missing dataset is turned into an answer; a database failure, for example, must
        // not pass for "not tried".
        if (!e.matches(globals["DatasetNotFoundException"]))
            throw;
        return false;
    }
}

// A live dataset already tried is passed over for the next candidate in the
// store's order; a loop rather than a repeat of the whole call keeps a long
// run of such items from exhausting the stack.
bridge::Task<nb::object> get_next_sync_item(nb::object sync_source, nb::object sync_cls, nb::object sync_config,
                                            nb::object session_sync, nb::object session_tavelo,
                                            nb::object available_user_subs, nb::object offset) {
    for (;;) {
        // The offset counts the candidates passed over. Starting at 0 with two live items already
        // tried, the reads use offsets 0, 1 and 2, and the third candidate is returned.
        nb::object item = co_await globals["crud_parcelings"].attr("read_next_sync_item")(
            session_sync, sync_source.attr("id"), "offset"_a = offset, "available_user_subs"_a = available_user_subs);
        // An identity test: only the Python object False switches live handling off, not none or
        // 0. The item may be none here, which gives the same pair as the empty-queue case below.
        if (sync_cls.attr("live_sync_implemented").is(Py_False))
            co_return nb::make_tuple(item, false);
        if (item.is_none())
            co_return nb::make_tuple(nb::none(), false);
        nb::object newest = co_await globals["crud_parcelings"].attr("get_last_sync_item")(
            session_sync, item.attr("sync_source_id"));
        // An item of this source was just read, so the source must have a last item; none
        // contradicts that and is raised instead of being treated as an empty queue.
        if (newest.is_none())
            bridge::raise(PyExc_ValueError, "Last sync item is None, this should not happen! Please report this as a bug.");
        nb::object is_newest = bridge::eq(newest.attr("id"), item.attr("id"));
        nb::object live = co_await sync_cls.attr("checkLiveDataset")(sync_config, item, is_newest);
        // Only a result that is exactly True leads to the check for an earlier try. Any other
        // value is returned unchanged beside the item, and sync_dataset later judges it by its
        // truth.
        if (live.is(Py_True) && bridge::truth(globals["check_live_DS_already_tried"](item, session_tavelo))) {
            // Adding makes a new Python integer and leaves the caller's object alone; the item
            // passed over stays in the queue.
            offset = bridge::arithmetic(PyNumber_Add, offset, nb::int_(1));
            continue;
        }
        co_return nb::make_tuple(item, live);
    }
}

// ---- the sync of one item

// The backend's pass, bracketed for a file-type backend by two readings of
// the dataset's last change; a change during the pass goes back to the
// manager as an update.
bridge::Task<void> backend_pass(nb::object sync_source, nb::object s_item, nb::object sync_cls,
                                nb::object sync_config, nb::object sync_record, bool live) {
    // Neither live nor database passes consult the manifest manager, so the change check below
    // applies to the normal pass of a file backend alone.
    if (live) {
        co_await sync_cls.attr("syncDatasetLive")(sync_config, s_item, sync_record);
        co_return;
    }
    if (is_database_backend(sync_cls)) {
        co_await sync_cls.attr("syncDatasetNormal")(sync_config, s_item, sync_record);
        co_return;
    }
    nb::object manager = globals["manifest_manager"](sync_source.attr("name"));
    // Must be read before the pass starts. If the time is 100 here and 140 afterwards, the data
    // changed while it was being read, and the dataset is pushed back with 140 so that discovery
    // finds it again. When the pass throws, the second reading is not reached.
    nb::object before = manager.attr("get_last_change")(s_item.attr("dataIdentifier"));
    co_await sync_cls.attr("syncDatasetNormal")(sync_config, s_item, sync_record);
    nb::object after = manager.attr("get_last_change")(s_item.attr("dataIdentifier"));
    if (bridge::truth(bridge::compare(before, after, Py_NE)))
        manager.attr("push_update")(s_item.attr("dataIdentifier"), after);
}

// Gives True for a pass without recorded errors and False for an ordinary failure, which is
// written to the record. Connection errors are recorded and raised; errors that are not ordinary
// are raised without a record.
bridge::Task<nb::object> run_sync(nb::object sync_source, nb::object s_item, nb::object sync_cls,
                                  nb::object sync_config, nb::object sync_record, nb::object live) {
    bridge::CaughtError failure;
    try {
        co_await backend_pass(sync_source, s_item, sync_cls, sync_config, sync_record, bridge::truth(live));
    } catch (...) {
        failure = bridge::to_python_error(std::current_exception());
    }
    // Returning normally is not yet success: a backend may note errors in the record without
    // throwing. Errors put there before this pass count as well.
    if (!failure)
        co_return nb::bool_(!bridge::truth(sync_record.attr("has_errors")()));

    // Tested before the ordinary check, so a connection error is recorded whichever way that check
    // would class it.
    bool connection_error = failure.matches(globals["CONNECTION_ERRORS"]);
    if (!connection_error && !bridge::is_ordinary(failure))
        failure.rethrow();
    // Must come before the traceback is formatted, and stays in force until the function is left.
    bridge::Handling handling(failure);
    nb::object traceback = formatted_traceback();
    if (connection_error) {
        sync_record.attr("add_error")("Failed to synchronize dataset because of a connection error", failure.value(),
                                      traceback);
        // Raised again so that the caller can tell a lost connection from a bad dataset;
        // sync_dataset does not catch it and therefore writes no closing log entry.
        failure.rethrow();
    }
    sync_record.attr("add_error")("failed to synchronize dataset with error", failure.value(), traceback);
    co_return nb::bool_(false);
}

// Deletes the HDF5_CACHE files of the item's local dataset and leaves other file types alone. A
// dataset that does not exist locally has no caches, so that case ends quietly.
void remove_dataset_caches(nb::handle s_item, nb::handle session_tavelo, nb::handle sync_record) {
    try {
        nb::object dataset = globals["dao_dataset"].attr("read")(s_item.attr("datasetUUID"), session_tavelo);
        nb::object files = dataset.attr("files");
        if (files.is_none())
            return;
        for (nb::handle file : files) {
            if (!file.attr("type").equal(globals["FileType"].attr("HDF5_CACHE")))
                continue;
            nb::object file_uuid = file.attr("uuid");
            // The version goes along with the uuid, so the deletion names one version of the file.
            nb::object selection = globals["FileSelect"]("uuid"_a = file_uuid, "version_id"_a = file.attr("version_id"));
            globals["dao_file"].attr("delete")(selection, session_tavelo);
            // Logged after each deletion returns: if a later one fails, the record still shows
            // which files are already gone.
            sync_record.attr("add_log")(nb::str("Deleted HDF5_CACHE file {} from dataset {}")
                                            .format(file_uuid, s_item.attr("datasetUUID")));
        }
    } catch (nb::python_error& e) {
        if (!e.matches(globals["DatasetNotFoundException"]))
            throw;
    }
}

// The dataset is on the platform once the normal pass succeeded: a failing
// clean-up of local cache files is reported, never turned into a failure.
void remove_caches_after_success(nb::handle s_item, nb::handle session_tavelo, nb::handle sync_record) {
    try {
        globals["remove_dataset_caches"](s_item, session_tavelo, sync_record);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        // Makes the caught error current again, which is where logger.exception takes its
        // traceback from.
        bridge::Handling handling(e);
        logger.exception("Failed to remove the cache files of %s.", s_item.attr("dataIdentifier"));
        // Noted as a log entry, not with add_error, so the clean-up does not count as a sync error
        // in the record.
        sync_record.attr("add_log")(nb::str("Failed to remove the cache files: {!r}").format(e.value()));
    }
}

// A live dataset goes through two passes, live and then normal, which share one record; other
// datasets get the normal pass only.
bridge::Task<nb::object> sync_dataset(nb::object sync_source, nb::object s_item, nb::object live_dataset,
                                      nb::object sync_record, nb::object sync_cls, nb::object sync_config,
                                      nb::object session_tavelo) {
    logger.info("Syncing %s from %s.", s_item.attr("dataIdentifier"), sync_source.attr("name"));
    if (bridge::truth(live_dataset)) {
        sync_record.attr("add_log")("Start of sync (live)");
        // Called by its Python name through the module, not as the C++ function, so a replaced
        // _run_sync is used for both passes.
        nb::object live_pass = globals["_run_sync"](sync_source, s_item, sync_cls, sync_config, sync_record, "live"_a = true);
        nb::object live_ok = co_await live_pass;
        // A failed live pass ends the item: no normal pass follows and the cache files stay.
        if (!bridge::truth(live_ok))
            co_return nb::bool_(false);
        sync_record.attr("add_log")("Live sync succeeded, proceeding with normal sync");
    }
    sync_record.attr("add_log")("Start of sync (normal)");
    nb::object normal_pass = globals["_run_sync"](sync_source, s_item, sync_cls, sync_config, sync_record, "live"_a = false);
    nb::object result = co_await normal_pass;
    bool success = bridge::truth(result);
    if (success) {
        // Without a session the caches are left in place. They also stay after a failed normal
        // pass, and as long as one exists check_live_DS_already_tried answers true for this
        // dataset.
        if (!session_tavelo.is_none())
            remove_caches_after_success(s_item, session_tavelo, sync_record);
        sync_record.attr("add_log")("Sync finished successfully");
    } else {
        sync_record.attr("add_log")("Sync finished with errors");
    }
    logger.info("Synced %s from %s. %s", s_item.attr("dataIdentifier"), sync_source.attr("name"),
                success ? "successfully" : "with errors");
    co_return result;
}

// ---- the scope-mapping pass

bridge::Task<void> run_autoassign_scope_mappings(nb::object session_sync) {
    nb::object sources = co_await globals["crud_feedsets"].attr("list_feedsets")(session_sync);
    // Sources are handled one after the other, and only where the flag is exactly True; none or
    // another truthy value skips the source. An error ends the loop, leaving the remaining sources
    // for another run.
    for (nb::handle source : sources)
        if (source.attr("autoassign_scope_mapping").is(Py_True))
            co_await globals["crud_feedsets"].attr("autoassign_scope_mappings")(session_sync, source.attr("id"));
}

// Every name read with globals["..."] in this module must be listed here or be registered as a
// function below; a new lookup needs its entry added.
void import_names() {
    globals.import_name("tavelo_client.settings.user_settings", "get_user_settings");
    globals.import_name("tavelo_client.local.database", "get_db_session_context", "get_db_session_tavelo");
    globals.import_name("tavelo_client.remote.api_tokens", "get_api_info_from_user");
    globals.import_name("tavelo_client.local.dao.dataset", "dao_dataset");
    globals.import_name("tavelo_client.local.dao.file", "dao_file");
    globals.import_name("tavelo_client.local.models.file", "FileSelect");
    globals.import_name("tavelo_client.remote.endpoints.models.types", "FileType");
    globals.import_name("tavelo_client.local.exceptions", "DatasetNotFoundException");
    globals.import_name("tavelo_client.remote.errors", "CONNECTION_ERRORS");
    globals.import_name("tavelo_sync_agent.crud.feedsets", "crud_feedsets");
    globals.import_name("tavelo_sync_agent.crud.parcelings", "crud_parcelings");
    globals.import_name("tavelo_sync_agent.crud.manifest", "crud_manifest");
    globals.import_name("tavelo_sync_agent.sync.manifests.ledgerhub", "manifest_manager");
    globals.import_name("tavelo_sync_agent.backends.sync_source_abstract", "SyncSourceDatabaseBase");
    globals.import_name("tavelo_sync_agent.schemas", "SyncItemCreate");
}

}  // namespace

BRIDGE_MODULE(turnkit, m) {
    // The order matters: globals needs the module before names can be imported into it.
    globals.bind(m);
    import_names();
    logger.bind("tavelo_sync_agent.turnkit");

    bridge::def_async(m, "run_autoassign_scope_mappings", &run_autoassign_scope_mappings, "session_sync"_a);
    bridge::def_async(m, "get_new_parcelings", &get_new_parcelings, "sync_source"_a, "sync_cls"_a, "sync_config"_a,
                      "session_sync"_a);
    // By default no user filter is given and the search starts at the first candidate.
    bridge::def_async(m, "get_next_sync_item", &get_next_sync_item, "sync_source"_a, "sync_cls"_a, "sync_config"_a,
                      "session_sync"_a, "session_tavelo"_a, "available_user_subs"_a = nb::none(), "offset"_a = 0);
    bridge::def_function(m, "check_live_DS_already_tried", &check_live_DS_already_tried, "s_item"_a,
                         "session_tavelo"_a);
    bridge::def_function(m, "check_owner_credentials", &check_owner_credentials, "sync_source"_a);
    bridge::def_function(m, "get_available_user_subs", &get_available_user_subs);
    bridge::def_async(m, "sync_dataset", &sync_dataset, "sync_source"_a, "s_item"_a, "live_dataset"_a,
                      "sync_record"_a, "sync_cls"_a, "sync_config"_a, "session_tavelo"_a = nb::none());
    // The registered name differs from the C++ one and has to match the string that sync_dataset
    // looks up, as does the keyword "live".
    bridge::def_async(m, "_run_sync", &run_sync, "sync_source"_a, "s_item"_a, "sync_cls"_a, "sync_config"_a,
                      "sync_record"_a, "live"_a);
    bridge::def_function(m, "remove_dataset_caches", &remove_dataset_caches, "s_item"_a, "session_tavelo"_a,
                         "sync_record"_a);
}
