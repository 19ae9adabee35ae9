// The agent's main loop: cycles of periodic tasks and source passes, each in
// its own agent-database session, until a newer agent process takes over.
#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
const bridge::Logger logger(globals);

nb::object conf(const char* name) { return globals["SyncConf"].attr(name); }

nb::object enum_member(const char* enumeration, const char* member) {
    return globals[enumeration].attr(member);
}

// `left <op> right` as Python's `if` reads it.
bool compare(nb::handle left, nb::handle right, int op) { return bridge::truth(bridge::compare(left, right, op)); }

nb::object formatted_traceback() { return globals["traceback"].attr("format_exc")(); }

// ---- the agent database locked or full

// The driver's own error: SQLAlchemy keeps it as `orig`.
nb::object driver_error(const bridge::CaughtError& failure) {
    return nb::getattr(failure.value(), "orig", failure.value());
}

// The agent database's engine marks every error it raises. The same trouble
// of another database (a backend's, the platform's) is that source's or the
// loop's failure: waiting would only end the pass at that source every cycle.
bool is_agent_database_error(const bridge::CaughtError& failure) {
    return bridge::truth(bridge::getattr_or(failure.value(), "from_agent_database", Py_False));
}

bool is_database_unavailable(const bridge::CaughtError& failure) {
    if (!bridge::is_ordinary(failure) || !is_agent_database_error(failure))
        return false;
    // A lock held past the busy timeout, a full disk or database: conditions
    // that pass, no fault of a source.
    using bridge::SqliteCode;
    std::optional<SqliteCode> code = bridge::sqlite_code(failure.value());
    return code == SqliteCode::busy || code == SqliteCode::locked || code == SqliteCode::full;
}

// A session whose flush or commit failed refuses every further statement:
// its pending work is dropped before anything else is written in it.
bridge::Task<void> roll_back(bridge::CaughtError failure, nb::object session_sync) {
    co_await bridge::while_handling(failure, session_sync.attr("rollback")());
}

// ---- one source visit

nb::object write_source_status(nb::handle session_sync, nb::handle source, const char* status) {
    return globals["crud_feedsets"].attr("update_sync_source")(session_sync, source.attr("id"),
                                                                 "status"_a = enum_member("SyncSourceStatus", status));
}

nb::object write_source_status_and_recount(nb::handle session_sync, nb::handle source, const char* status) {
    return globals["crud_feedsets"].attr("update_sync_source")(
        session_sync, source.attr("id"), "status"_a = enum_member("SyncSourceStatus", status),
        "update_statistics"_a = true);
}

bool listed_as(nb::handle source, const char* status) {
    return compare(source.attr("status"), enum_member("SyncSourceStatus", status), Py_EQ);
}

// The sync of the chosen item under its owner's credentials, then its
// booking; all inside the item's task section.
bridge::Task<void> sync_and_book(nb::object source, nb::object s_item, nb::object live_dataset,
                                 nb::object sync_record, nb::object sync_cls, nb::object sync_config,
                                 nb::object session_sync, nb::object session_tavelo, int& n_syncs) {
    nb::object owner = s_item.attr("owner");
    if (!bridge::truth(owner))
        owner = source.attr("owner");
    nb::object success;
    co_await bridge::with_block_async(
        globals["api_token_session"](owner), [&](nb::object) -> bridge::Task<void> {
            success = co_await globals["sync_dataset"](source, s_item, "live_dataset"_a = live_dataset,
                                                       "sync_record"_a = sync_record, "sync_cls"_a = sync_cls,
                                                       "sync_config"_a = sync_config,
                                                       "session_tavelo"_a = session_tavelo);
        });

    nb::object store = globals["crud_parcelings"];
    if (bridge::truth(success)) {
        ++n_syncs;
        logger.info("Synced %s from %s.", s_item.attr("dataIdentifier"), source.attr("name"));
        co_await store.attr("update_sync_item")(session_sync, s_item.attr("id"), "synchronized"_a = true,
                                                "sync_record"_a = sync_record.attr("to_dict")());
    } else {
        logger.error("Failed to synchronize %s from %s.", s_item.attr("dataIdentifier"), source.attr("name"));
        nb::object attempts = bridge::arithmetic(PyNumber_Add, s_item.attr("attempts"), nb::int_(1));
        co_await store.attr("update_sync_item")(session_sync, s_item.attr("id"), "attempts"_a = attempts,
                                                "sync_record"_a = sync_record.attr("to_dict")());
    }
    co_await write_source_status_and_recount(session_sync, source, "SYNCING");
}

bridge::Task<void> visit_source(nb::object source, nb::object session_sync, nb::object session_tavelo,
                                nb::object sync_iteration, nb::object available_user_subs, int& n_syncs) {
    nb::object sync_cls = globals["get_source_sync_class"](source.attr("backend"));
    if (bridge::truth(sync_cls.attr("has_owner"))) {
        if (!bridge::truth(globals["check_owner_credentials"](source))) {
            if (!listed_as(source, "NO_CREDENTIALS"))
                co_await write_source_status(session_sync, source, "NO_CREDENTIALS");
            co_return;
        }
        if (listed_as(source, "NO_CREDENTIALS"))
            co_await write_source_status(session_sync, source, "SCANNING");
    }
    nb::object sync_config = sync_cls.attr("sync_config")(source.attr("config_data"));
    co_await globals["get_new_parcelings"](source, sync_cls, sync_config, session_sync);
    nb::object choice = co_await globals["get_next_sync_item"](source, sync_cls, sync_config, session_sync,
                                                                session_tavelo,
                                                                "available_user_subs"_a = available_user_subs);
    auto [s_item, live_dataset] = bridge::unpack_pair(choice);
    if (s_item.is_none()) {
        if (!listed_as(source, "SCANNING"))
            co_await write_source_status(session_sync, source, "SCANNING");
        logger.info("No new items to sync from %s.", source.attr("name"));
        co_return;
    }
    if (!listed_as(source, "SYNCING"))
        co_await write_source_status(session_sync, source, "SYNCING");

    nb::object folderbase = globals["BACKENDS"].attr("FOLDERBASE").attr("value");
    nb::object sync_record;
    if (compare(source.attr("backend"), folderbase, Py_EQ))
        sync_record = globals["SyncRecordManager"](s_item, sync_iteration,
                                                   globals["Path"](s_item.attr("dataIdentifier")));
    else
        sync_record = globals["SyncRecordManager"](s_item, sync_iteration);
    nb::object title = nb::str("Running sync iteration {}").format(sync_iteration);
    co_await bridge::with_block_async(sync_record.attr("task")(title), [&](nb::object) {
        return sync_and_book(source, s_item, live_dataset, sync_record, sync_cls, sync_config, session_sync,
                             session_tavelo, n_syncs);
    });
}

// A source deleted while the pass runs (by the user interface) is no error
// of the source: its visit ends and the pass goes on with the others.
bool source_vanished(const bridge::CaughtError& failure, nb::handle source) {
    if (!failure.matches(globals["SyncSourceNotFoundError"]))
        return false;
    logger.warning("Sync source %s no longer exists; passing over it.", source.attr("name"));
    return true;
}

// A source's failure becomes its error record and the status ERROR.
bridge::Task<void> record_source_failure(bridge::CaughtError failure, nb::object source, nb::object session_sync,
                                         nb::object sync_iteration) {
    nb::object traceback;
    {
        bridge::Handling handling(failure);
        logger.exception("Failed to sync %s", source.attr("name"));
        traceback = formatted_traceback();
    }
    bridge::CaughtError recording_failure;
    try {
        co_await roll_back(failure, session_sync);
        nb::object storing = globals["crud_feedsets"].attr("add_sync_source_error")(
            session_sync, source.attr("id"), sync_iteration, "log_exception"_a = failure.value(),
            "log_traceback"_a = traceback);
        co_await bridge::while_handling(failure, storing);
        nb::object writing = write_source_status_and_recount(session_sync, source, "ERROR");
        co_await bridge::while_handling(failure, writing);
    } catch (...) {
        recording_failure = bridge::to_python_error(std::current_exception());
    }
    if (recording_failure && !source_vanished(recording_failure, source))
        recording_failure.rethrow();
}

bridge::Task<void> run_sync_iter(nb::object session_sync, nb::object session_tavelo, nb::object sync_iteration) {
    int n_syncs = 0;
    nb::object available_user_subs = globals["get_available_user_subs"]();
    nb::object sources = co_await globals["crud_feedsets"].attr("list_feedsets")(session_sync);
    for (nb::handle listed : sources) {
        nb::object source = nb::borrow(listed);
        if (listed_as(source, "STOPPED") || listed_as(source, "ERROR"))
            continue;
        logger.info("Syncing %s, of type %s", source.attr("name"), source.attr("backend"));
        bridge::CaughtError failure;
        try {
            co_await visit_source(source, session_sync, session_tavelo, sync_iteration, available_user_subs, n_syncs);
        } catch (...) {
            failure = bridge::to_python_error(std::current_exception());
        }
        if (!failure)
            continue;
        // The loop deals with what is no fault of this source.
        if (failure.matches(globals["CONNECTION_ERRORS"]) || is_database_unavailable(failure) ||
            !bridge::is_ordinary(failure))
            failure.rethrow();
        if (source_vanished(failure, source))
            continue;
        co_await record_source_failure(failure, source, session_sync, sync_iteration);
    }
    if (n_syncs == 0)
        co_await globals["asyncio"].attr("sleep")(conf("IDLE_DELAY"));
}

// ---- the loop

// What one run of the loop keeps from cycle to cycle.
struct LoopState {
    nb::object last_user_check = nb::float_(0.0);
    nb::object last_scope_sync = nb::float_(0.0);
    nb::object last_cache_clean = nb::float_(0.0);
    nb::object last_autoassign = nb::float_(0.0);
    // An error before the first iteration number is recorded under 0, which
    // no real iteration has.
    nb::object sync_iteration = nb::int_(0);
    nb::object sleep_duration = nb::int_(0);
};

bool is_due(nb::handle current_time, nb::handle last_run, const char* interval) {
    return compare(bridge::arithmetic(PyNumber_Subtract, current_time, last_run), conf(interval), Py_GE);
}

void synchronise_scopes(nb::handle session_tavelo) {
    try {
        globals["sync_scopes"](session_tavelo);
    } catch (nb::python_error& e) {
        nb::object tolerated = nb::make_tuple(globals["TokenInvalid"], globals["TokenRevoked"],
                                              globals["NoLoginInfoFoundException"]);
        if (!e.matches(tolerated))
            throw;
        logger.warning("Token during sync_scopes is invalid or user not logged in, will try again later.");
    }
}

bridge::Task<void> run_periodic_tasks(LoopState& state, nb::object current_time, nb::object session_sync,
                                      nb::object session_tavelo) {
    if (is_due(current_time, state.last_user_check, "USER_CHECK_INTERVAL")) {
        globals["client"].attr("check_user_session")();
        state.last_user_check = current_time;
    }
    if (is_due(current_time, state.last_scope_sync, "SCOPE_SYNC_INTERVAL")) {
        synchronise_scopes(session_tavelo);
        state.last_scope_sync = current_time;
    }
    if (is_due(current_time, state.last_cache_clean, "DELETE_HDF5_CACHE_INTERVAL")) {
        globals["dao_file_delete_queue"].attr("clean_files")(session_tavelo);
        state.last_cache_clean = current_time;
    }
    if (is_due(current_time, state.last_autoassign, "AUTOASSIGN_INTERVAL")) {
        co_await globals["run_autoassign_scope_mappings"](session_sync);
        state.last_autoassign = current_time;
    }
}

// Inside the platform-database session: the clock, then the logged-in
// user's credential scope around the periodic tasks and the pass.
bridge::Task<void> run_in_platform_session(LoopState& state, nb::object settings, nb::object session_sync,
                                           nb::object session_tavelo) {
    nb::object current_time = globals["time"].attr("time")();
    co_await bridge::with_block_async(
        globals["api_token_session"](settings.attr("user_sub")), [&](nb::object) -> bridge::Task<void> {
            co_await run_periodic_tasks(state, current_time, session_sync, session_tavelo);
            co_await globals["crud_sync_status"].attr("update_status")(session_sync,
                                                                       enum_member("SyncLoopStatus", "RUNNING"));
            co_await globals["run_sync_iter"](session_sync, session_tavelo, state.sync_iteration);
        });
}

// A cycle's work: the status decides between idling and running.
bridge::Task<void> run_cycle_work(LoopState& state, nb::object session_sync) {
    nb::object settings = globals["get_user_settings"]();
    settings.attr("load")();
    nb::object record = co_await globals["crud_sync_status"].attr("get_or_create_status")(session_sync);
    nb::object status = record.attr("status");
    if (status.is(enum_member("SyncLoopStatus", "ERROR"))) {
        state.sleep_duration = conf("ERROR_DELAY");
        co_return;
    }
    if (status.is(enum_member("SyncLoopStatus", "STOPPED"))) {
        state.sleep_duration = conf("IDLE_DELAY");
        co_return;
    }
    state.sync_iteration = co_await globals["crud_sync_status"].attr("increment_sync_iteration")(session_sync);
    co_await bridge::with_block_async(globals["get_db_session_tavelo"](), [&](nb::object session_tavelo) {
        return run_in_platform_session(state, settings, session_sync, session_tavelo);
    });
}

// A platform whose storage is full is waited for as a lost connection is,
// under a line that says why. The client library's error for it is looked up
// when first needed; a library without one has only lost connections.
bool is_platform_storage_full(const bridge::CaughtError& failure) {
    nb::object errors = nb::module_::import_("tavelo_client.remote.errors");
    nb::object storage_full = bridge::getattr_or(errors, "PlatformStorageFull", Py_None);
    return !storage_full.is_none() && failure.matches(storage_full);
}

bridge::Task<void> report_connection_error(LoopState& state, bridge::CaughtError failure, nb::object session_sync) {
    nb::object writing = globals["crud_sync_status"].attr("update_status")(
        session_sync, enum_member("SyncLoopStatus", "NO_CONNECTION"));
    co_await bridge::while_handling(failure, writing);
    if (is_platform_storage_full(failure))
        logger.warning("The platform's storage is full, waiting for %s seconds.", conf("CONNECTION_ERROR_DELAY"));
    else
        logger.warning("No connection, waiting for %s seconds.", conf("CONNECTION_ERROR_DELAY"));
    state.sleep_duration = conf("CONNECTION_ERROR_DELAY");
}

bridge::Task<void> report_loop_error(LoopState& state, bridge::CaughtError failure, nb::object session_sync) {
    nb::object store = globals["crud_sync_status"];
    nb::object writing = store.attr("update_status")(session_sync, enum_member("SyncLoopStatus", "ERROR"));
    co_await bridge::while_handling(failure, writing);
    nb::object traceback;
    {
        bridge::Handling handling(failure);
        traceback = formatted_traceback();
    }
    nb::object storing = store.attr("add_sync_status_error")(session_sync, state.sync_iteration, failure.value(),
                                                             "log_traceback"_a = traceback);
    co_await bridge::while_handling(failure, storing);
    {
        bridge::Handling handling(failure);
        logger.exception("Sync loop broken!");
    }
    state.sleep_duration = conf("ERROR_DELAY");
}

// Neither the loop's nor a source's failure: nothing is recorded (the
// database would refuse it), the work is done again after the wait.
void wait_for_database(LoopState& state, const bridge::CaughtError& failure) {
    logger.warning("Local database unavailable (%s), waiting for %s seconds.", driver_error(failure),
                   conf("CONNECTION_ERROR_DELAY"));
    state.sleep_duration = conf("CONNECTION_ERROR_DELAY");
}

bridge::Task<void> report_cycle_failure(LoopState& state, bridge::CaughtError failure, nb::object session_sync) {
    co_await roll_back(failure, session_sync);
    if (is_database_unavailable(failure))
        wait_for_database(state, failure);
    else if (failure.matches(globals["CONNECTION_ERRORS"]))
        co_await report_connection_error(state, failure, session_sync);
    else
        co_await report_loop_error(state, failure, session_sync);
}

// One cycle inside its agent-database session. Its failures are reported
// here, so the session commits them. When the database refuses the report
// too, the cycle waits as for any unavailable database; any other failure of
// the reporting leaves the block and ends the loop.
bridge::Task<void> run_cycle(LoopState& state, nb::object session_sync) {
    bridge::CaughtError failure;
    try {
        co_await run_cycle_work(state, session_sync);
    } catch (...) {
        failure = bridge::to_python_error(std::current_exception());
    }
    if (!failure)
        co_return;
    if (!bridge::is_ordinary(failure))
        failure.rethrow();
    bridge::CaughtError reporting_failure;
    try {
        co_await report_cycle_failure(state, failure, session_sync);
    } catch (...) {
        reporting_failure = bridge::to_python_error(std::current_exception());
    }
    if (!reporting_failure)
        co_return;
    if (!is_database_unavailable(reporting_failure))
        reporting_failure.rethrow();
    co_await roll_back(reporting_failure, session_sync);
    wait_for_database(state, reporting_failure);
}

// The cycle's session commits when it ends; a commit that finds the database
// locked or full drops the cycle's work (the session rolls it back) and waits.
bridge::Task<void> run_cycle_in_session(LoopState& state) {
    bridge::CaughtError failure;
    try {
        co_await bridge::async_with(globals["get_db_session_context"](),
                                    [&](nb::object session_sync) { return run_cycle(state, session_sync); });
    } catch (...) {
        failure = bridge::to_python_error(std::current_exception());
    }
    if (!failure)
        co_return;
    if (!is_database_unavailable(failure))
        failure.rethrow();
    wait_for_database(state, failure);
}

bridge::Task<void> initialise_default_source() {
    bridge::CaughtError failure;
    try {
        co_await globals["init_feedsets"]();
    } catch (...) {
        failure = bridge::to_python_error(std::current_exception());
    }
    if (!failure)
        co_return;
    if (!bridge::is_ordinary(failure))
        failure.rethrow();
    bridge::Handling handling(failure);
    logger.exception("Failed to initialize feedsets");
}

bool more_cycles(nb::handle n_cycles, nb::handle completed) {
    return compare(n_cycles, nb::int_(0), Py_LE) || compare(completed, n_cycles, Py_LT);
}

bridge::Task<void> sync_loop(nb::object n_cycles) {
    LoopState state;
    nb::object completed = nb::int_(0);
    co_await initialise_default_source();
    while (more_cycles(n_cycles, completed)) {
        if (!bridge::truth(globals["should_continue_running"]()))
            co_return;
        completed = bridge::arithmetic(PyNumber_Add, completed, nb::int_(1));
        state.sleep_duration = nb::int_(0);
        co_await run_cycle_in_session(state);
        if (compare(state.sleep_duration, nb::int_(0), Py_GT))
            co_await globals["asyncio"].attr("sleep")(state.sleep_duration);
    }
}

// `class SyncConf:` whose class attributes hold the loop's timing constants;
// readers look each one up when they need it, so a host may change them.
void def_sync_conf(nb::handle module) {
    nb::object conf = bridge::make_class(module, "SyncConf", nb::tuple());
    conf.attr("__doc__") = "Timing constants of the sync loop, in seconds (and one count).";
    for (auto [name, value] : {std::pair{"SCOPE_SYNC_INTERVAL", 60}, {"DELETE_HDF5_CACHE_INTERVAL", 60},
                               {"USER_CHECK_INTERVAL", 5}, {"AUTOASSIGN_INTERVAL", 300},
                               {"CONNECTION_ERROR_DELAY", 20}, {"ERROR_DELAY", 1}, {"IDLE_DELAY", 1},
                               {"N_RETRIES_BEFORE_ERROR", 5}})
        nb::setattr(conf, name, nb::int_(value));
}

void import_names() {
    globals.import_module("asyncio", "asyncio");
    globals.import_module("logging", "logging");
    globals.import_module("time", "time");
    globals.import_module("traceback", "traceback");
    globals.import_name("pathlib", "Path");
    globals.import_name("tavelo_client.local.database", "get_db_session_context", "get_db_session_tavelo");
    globals.import_name("tavelo_client.local.dao.file", "dao_file_delete_queue");
    globals.import_name("tavelo_client.remote.client", "client");
    globals.import_name("tavelo_client.settings.user_settings", "get_user_settings");
    globals.import_name("tavelo_client.remote.api_tokens", "api_token_session");
    globals.import_name("tavelo_client.sync.sync_scopes", "sync_scopes");
    globals.import_name("tavelo_client.remote.errors.tokens", "TokenInvalid");
    globals.import_name("tavelo_client.remote.errors.tokens", "TokenRevoked");
    globals.import_name("tavelo_client.exceptions", "NoLoginInfoFoundException");
    globals.import_name("tavelo_sync_agent.sync.sync_records.manager", "SyncRecordManager");
    globals.import_name("tavelo_sync_agent.crud.parcelings", "crud_parcelings");
    globals.import_name("tavelo_sync_agent.crud.feedsets", "crud_feedsets");
    globals.import_name("tavelo_sync_agent.crud.feedsets", "init_feedsets");
    globals.import_name("tavelo_sync_agent.crud.sync_status", "crud_sync_status");
    globals.import_name("tavelo_sync_agent.sologuard", "should_continue_running");
    globals.import_name("tavelo_sync_agent.models.enums", "SyncSourceStatus");
    globals.import_name("tavelo_sync_agent.models.enums", "SyncLoopStatus");
    globals.import_name("tavelo_sync_agent.db", "get_db_session_context");
    globals.import_name("tavelo_sync_agent.backends", "get_source_sync_class");
    globals.import_name("tavelo_sync_agent.backends", "BACKENDS");
    globals.import_name("tavelo_client.remote.errors", "CONNECTION_ERRORS");
    for (const char* name : {"get_new_parcelings", "get_next_sync_item", "sync_dataset", "check_owner_credentials",
                             "get_available_user_subs", "run_autoassign_scope_mappings"})
        globals.import_name("tavelo_sync_agent.turnkit", name);
    // Not among the pass's own names: it tells a source deleted meanwhile.
    globals.import_name("tavelo_sync_agent.exceptions.CRUD.feedsets", "SyncSourceNotFoundError");
}

}  // namespace

BRIDGE_MODULE(run, m) {
    globals.bind(m);
    import_names();
    logger.bind("tavelo_sync_agent.run");
    def_sync_conf(m);

    bridge::def_async(m, "sync_loop", &sync_loop, "n_cycles"_a = 0);
    bridge::def_async(m, "run_sync_iter", &run_sync_iter, "session_sync"_a, "session_tavelo"_a, "sync_iteration"_a);
}
