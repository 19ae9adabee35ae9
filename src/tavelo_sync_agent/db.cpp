// The agent's own database: its address, the one-time start-up (folder,
// schema migrations, engine and session factory) and the two session
// providers, a plain one and one that commits or rolls back.
#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;

// The address stays Python text throughout: a folder name need not be valid
// UTF-8 (or, on Windows, fit the ANSI code page) to be a valid path.

nb::object default_database_url() {
    nb::object folder = globals["shared_data_dir"]();
    nb::object file = folder.attr("joinpath")("sql", "sync_agent.db");
    return nb::str("sqlite+aiosqlite:///{}").format(file);
}

// The default is built even when the variable overrides it, so the client
// library is asked for its folder exactly once at load. An empty variable
// counts as unset, as the client library's folder variables do.
nb::object database_url_at_load() {
    nb::object url = default_database_url();
    nb::object configured = nb::module_::import_("os").attr("environ").attr("get")("SYNC_AGENT_DATABASE_URL");
    return bridge::truth(configured) ? configured : url;
}

bool is_sqlite(nb::handle url) { return bridge::truth(url.attr("startswith")("sqlite")); }

// For a SQLite address, the folder of the database file. Whatever goes wrong
// here is left for the migrations to report when they cannot open the file.
void create_database_folder(nb::handle url) {
    try {
        if (!is_sqlite(url))
            return;
        nb::object file = url.attr("split")(":///")[-1];
        nb::object folder = nb::module_::import_("pathlib").attr("Path")(file).attr("parent");
        folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
    }
}

nb::object synchronous_url(nb::handle url) {
    return url.attr("replace")("sqlite+aiosqlite://", "sqlite+pysqlite://", 1);
}

// Seconds a statement waits for another connection's lock (a user's database
// browser, a backup) before it fails; the driver's default of 5 s is shorter
// than such a hold often lasts.
constexpr int busy_timeout_seconds = 30;

// Engine options beyond the address: for SQLite, the longer busy timeout.
nb::dict engine_options(nb::handle url) {
    nb::dict options;
    if (is_sqlite(url)) {
        nb::dict connect_args;
        connect_args["timeout"] = busy_timeout_seconds;
        options["connect_args"] = connect_args;
    }
    return options;
}

nb::object create_engine_on(nb::handle create, nb::handle url) {
    nb::dict options = engine_options(url);
    return create(url, **options);
}

// SQLite's answer when a lock cannot be had: busy, or locked.
bool is_lock_refusal(const nb::python_error& error) {
    std::optional<bridge::SqliteCode> code = bridge::sqlite_code(error.value());
    return code == bridge::SqliteCode::busy || code == bridge::SqliteCode::locked;
}

// Write-ahead logging, so that a reader holding a transaction open never
// holds up the agent's commits. The mode is kept in the database file; it
// cannot change inside a transaction, hence a connection of its own. A
// connection that already reads the file is refused the switch at once,
// without waiting, while another process holds the write lock (two agents
// creating a new database at the same moment): it is tried again until the
// busy timeout, as any other statement waits.
void use_write_ahead_log(nb::handle engine) {
    nb::object clock = nb::module_::import_("time");
    double deadline = nb::cast<double>(clock.attr("monotonic")()) + busy_timeout_seconds;
    for (;;) {
        try {
            bridge::with_block(engine.attr("connect")(), [](nb::handle connection) {
                connection.attr("exec_driver_sql")("PRAGMA journal_mode=WAL");
            });
            return;
        } catch (nb::python_error& e) {
            if (!is_lock_refusal(e) || nb::cast<double>(clock.attr("monotonic")()) > deadline)
                throw;
        }
        clock.attr("sleep")(0.05);
    }
}

void run_migrations(nb::handle connection) {
    nb::object package = nb::module_::import_("tavelo_sync_agent");
    nb::object config_class = nb::module_::import_("alembic.config").attr("Config");
    nb::module_::import_("alembic.command");  // `from alembic import command` loads the submodule
    nb::object command = nb::module_::import_("alembic").attr("command");
    nb::object folder = nb::module_::import_("os.path").attr("dirname")(package.attr("__file__"));

    nb::object config = config_class();
    config.attr("attributes")["connection"] = connection;
    config.attr("set_main_option")("script_location", nb::str("{}/migrations").format(folder));
    command.attr("upgrade")(config, "head");
}

// Brings the schema up to "head" in one transaction on the synchronous engine.
void upgrade_schema(nb::handle engine, nb::handle url) {
    try {
        if (is_sqlite(url))
            use_write_ahead_log(engine);
        bridge::with_block(engine.attr("begin")(), run_migrations);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        bridge::raise(PyExc_ValueError, nb::str("Error upgrading database: {}").format(e.value()));
    }
}

// The mark the agent's engine puts on every error it raises (statements,
// commits, connects), so that the loop can tell trouble of its own database,
// which it waits out, from another database's, which is a source's failure.
constexpr const char* agent_database_mark = "from_agent_database";

// The engine's `handle_error` listener: marks the error that will be raised,
// SQLAlchemy's wrapper when there is one. It must never fail itself, or its
// error would be raised in place of the database's.
void mark_agent_database_error(nb::handle context) {
    nb::object error = context.attr("sqlalchemy_exception");
    if (error.is_none())
        error = context.attr("original_exception");
    if (PyObject_SetAttrString(error.ptr(), agent_database_mark, Py_True) != 0)
        PyErr_Clear();  // an error type that takes no attributes stays unmarked
}

void mark_errors_of(nb::handle async_engine) {
    nb::object listen = nb::module_::import_("sqlalchemy.event").attr("listen");
    nb::object marking = nb::cpp_function(&mark_agent_database_error, nb::name("mark_agent_database_error"),
                                          "context"_a);
    // SQLAlchemy keeps a weak reference to each listener, which a compiled
    // function does not take; a partial object does, and holds the function.
    nb::object listener = nb::module_::import_("functools").attr("partial")(marking);
    listen(async_engine.attr("sync_engine"), "handle_error", listener);
}

void load_engine() {
    nb::object url = globals["DATABASE_URL"];
    create_database_folder(url);

    nb::object create_engine = nb::module_::import_("sqlalchemy").attr("create_engine");
    nb::object engine = create_engine_on(create_engine, synchronous_url(url));
    bridge::CaughtError failure;
    try {
        upgrade_schema(engine, url);
    } catch (nb::python_error& e) {
        failure = e;
    }
    {
        bridge::Handling handling(failure);  // a failing dispose keeps it as context
        engine.attr("dispose")();
    }
    if (failure)
        failure.rethrow();

    nb::object async_engine = create_engine_on(globals["create_async_engine"], url);
    mark_errors_of(async_engine);
    nb::object factory = globals["async_sessionmaker"](
        "bind"_a = async_engine, "autocommit"_a = false, "autoflush"_a = false,
        "class_"_a = globals["AgentSession"], "expire_on_commit"_a = true);
    // Published together, only once both exist.
    globals.set("ENGINE", async_engine);
    globals.set("SESSION_LOCAL", factory);
}

// Python's `assert` is compiled out under -O; the module follows the flag it
// was loaded with.
bool assertions_enabled = true;

nb::object session_factory() {
    if (globals["SESSION_LOCAL"].is_none())
        globals["load_engine"]();
    nb::object factory = globals["SESSION_LOCAL"];
    if (assertions_enabled && factory.is_none())
        bridge::raise(PyExc_AssertionError);
    return factory;
}

// AgentSession.commit: a commit that fails (a lock held past the timeout, a
// full disk) leaves the session rolled back and usable, instead of stuck in a
// transaction that refuses every further statement.
bridge::Task<void> commit_or_roll_back(nb::object self) {
    bridge::CaughtError failure;
    try {
        co_await globals["AsyncSession"].attr("commit")(self);
    } catch (nb::python_error& e) {
        failure = e;
    }
    if (!failure)
        co_return;
    if (bridge::is_ordinary(failure))
        co_await bridge::while_handling(failure, self.attr("rollback")());
    failure.rethrow();
}

void def_agent_session(nb::handle module) {
    nb::object cls = bridge::make_class(module, "AgentSession", nb::make_tuple(globals["AsyncSession"]));
    cls.attr("__doc__") = "The agent's session: an AsyncSession whose failed commit rolls back.";
    bridge::def_async_method(cls, "commit", &commit_or_roll_back);
}

bridge::AsyncGen<> get_db_session() {
    bridge::AsyncContext block(session_factory()());
    nb::object session = co_await block.enter();
    bridge::CaughtError failure;
    try {
        co_yield session;
    } catch (nb::python_error& e) {
        failure = e;
    }
    co_await block.exit(failure);
}

// Commits when the caller's block ends normally; rolls back and raises the
// same error again when an ordinary error leaves it (or the commit). Anything
// else (cancellation, generator close, interrupts) only closes the session.
bridge::AsyncGen<> get_db_session_context() {
    bridge::AsyncContext block(session_factory()());
    nb::object session = co_await block.enter();
    bridge::CaughtError failure;
    try {
        co_yield session;
        co_await session.attr("commit")();
    } catch (nb::python_error& e) {
        failure = e;
    }
    if (failure && bridge::is_ordinary(failure)) {
        try {
            nb::object rolling_back = session.attr("rollback")();
            co_await bridge::while_handling(failure, rolling_back);
        } catch (nb::python_error& e) {
            // The rollback's own error goes up, with the first as its context.
            bridge::CaughtError rollback_error(e);
            if (rollback_error.value().attr("__context__").is_none())
                PyException_SetContext(rollback_error.value().ptr(), Py_NewRef(failure.value().ptr()));
            failure = rollback_error;
        }
    }
    co_await block.exit(failure);
}

}  // namespace

BRIDGE_MODULE(db, m) {
    globals.bind(m);
    assertions_enabled = nb::cast<int>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;
    globals.import_name("sqlalchemy.ext.asyncio", "create_async_engine");
    globals.import_name("sqlalchemy.ext.asyncio", "async_sessionmaker");
    globals.import_name("sqlalchemy.ext.asyncio", "AsyncSession");
    globals.import_name("tavelo_client.settings.shared_data", "shared_data_dir");

    globals.set("DATABASE_URL", database_url_at_load());
    globals.set("ENGINE", nb::none());
    globals.set("SESSION_LOCAL", nb::none());
    def_agent_session(m);

    nb::object sessions = bridge::typing("AsyncGenerator")[nb::make_tuple(globals["AsyncSession"], nb::none())];
    nb::object asynccontextmanager = nb::module_::import_("contextlib").attr("asynccontextmanager");

    bridge::def_function(m, "load_engine", &load_engine);
    bridge::def_async_gen(m, "get_db_session", &get_db_session, bridge::returns(sessions));
    bridge::def_async_gen(m, "get_db_session_context", &get_db_session_context, bridge::returns(sessions),
                          bridge::decorated_by(asynccontextmanager));
}
