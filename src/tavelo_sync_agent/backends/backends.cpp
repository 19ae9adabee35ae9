// The backend registry: the built-in backend identifiers, one record per
// installed backend plug-in (found through its entry point), and the two
// lookups that turn the identifier a sync source stores into the backend's
// sync class or configuration class.
//
// Plug-ins change while the agent runs. Registered plug-ins are re-executed
// at most once per RELOAD_INTERVAL, so an edited plug-in takes effect without
// a restart; a lookup that misses rescans the entry points, so a plug-in
// installed after start is found; and one installed in editable form after
// start is made importable by processing its site directory again. The
// registry and its timestamps are module globals read at every call, so
// callers and tests may read or set them on the module.
#include "bridge.hpp"

#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

constexpr const char* entry_point_group = "tavelo_sync_agent.backends";

nb::object loaded_modules() { return globals["sys"].attr("modules"); }

bool is_loaded(nb::handle module_name) { return bridge::contains(loaded_modules(), module_name); }

// Re-executes a loaded module in place; the module object stays the same.
nb::object reload_loaded(nb::handle module_name) {
    return globals["importlib"].attr("reload")(loaded_modules()[module_name]);
}

bool is_module_not_found(const nb::python_error& error) {
    return error.matches(PyExc_ModuleNotFoundError);
}

// The subclass test raises TypeError for a non-class, which callers report
// as a failure of the entry rather than as a wrong class.
bool is_sync_source_class(nb::handle cls) {
    return nb::issubclass(cls, globals["SyncSourceDatabaseBase"]) ||
           nb::issubclass(cls, globals["SyncSourceFileBase"]);
}

// `module_name` up to its first ".", all of it when it holds none.
nb::object top_level_package(nb::handle module_name) {
    return module_name.attr("partition")(".")[0];
}

void invalidate_finder_caches() {
    globals["importlib"].attr("invalidate_caches")();
    globals["sys"].attr("path_importer_cache").attr("clear")();
}

// ---- reload pass ----------------------------------------------------------

// Each step answers whether the entry stays; a step that drops it has
// logged why.

bool reload_package(nb::handle record) {
    nb::object package_name = record.attr("package_name");
    if (!is_loaded(package_name))
        return true;
    try {
        nb::object package = reload_loaded(package_name);
        record.attr("package_version") = bridge::getattr_or(package, "__version__", nb::none());
    } catch (nb::python_error& e) {
        if (!is_module_not_found(e))
            throw;
        logger.warning("Package %s not found during reload.", package_name);
        return false;
    }
    return true;
}

bool reload_sync_class(nb::handle record) {
    nb::object module_name = record.attr("sync_module_name");
    if (!is_loaded(module_name))
        return true;
    nb::object module;
    try {
        module = reload_loaded(module_name);
    } catch (nb::python_error& e) {
        if (!is_module_not_found(e))
            throw;
        logger.warning("Module %s not found during reload.", module_name);
        return false;
    }
    nb::object class_name = record.attr("sync_module_class");
    std::optional<nb::object> cls = bridge::find_attribute(module, class_name);
    if (!cls) {
        logger.warning("SyncSource class %s removed from module %s. Removing backend.", class_name, module_name);
        return false;
    }
    if (!is_sync_source_class(*cls)) {
        logger.warning("Reloaded class %s in %s is no longer a valid SyncSource.", class_name, module_name);
        return false;
    }
    record.attr("sync_class") = *cls;
    record.attr("backend_name") = cls->attr("sync_agent_name");
    return true;
}

bool reload_config_class(nb::handle record) {
    nb::object module_name = record.attr("config_module_name");
    if (!is_loaded(module_name))
        return true;
    nb::object class_name = record.attr("config_module_class");
    std::optional<nb::object> cls;
    try {
        nb::object module = reload_loaded(module_name);
        cls = bridge::find_attribute(module, class_name);
    } catch (nb::python_error& e) {
        if (!is_module_not_found(e))
            throw;
        logger.warning("Config module %s not found during reload.", module_name);
        return false;
    }
    if (!cls) {
        logger.warning("Config class %s removed from module %s. Removing backend.", class_name, module_name);
        return false;
    }
    record.attr("config_class") = *cls;
    return true;
}

// One failing plug-in never stops the pass: any other ordinary error keeps
// the entry with whatever its earlier steps refreshed.
void reload_entry(nb::handle registry, nb::handle key, nb::handle record) {
    try {
        bool stays = reload_package(record) && reload_sync_class(record) && reload_config_class(record);
        if (!stays)
            nb::del(registry[key]);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        logger.warning("Could not reload backend module: %s", record.attr("identifier"), "exc_info"_a = true);
    }
}

void reload_pass(nb::handle now) {
    globals.set("LAST_RELOAD_TIME", now);
    globals["importlib"].attr("invalidate_caches")();
    nb::object registry = globals["SYNC_BACKENDS"];
    // A snapshot, so that entries can be deleted from the live dictionary
    // while it is walked.
    nb::list snapshot(registry.attr("items")());
    for (nb::handle item : snapshot)
        reload_entry(registry, item[0], item[1]);
}

// ---- scan -----------------------------------------------------------------

nb::object entry_point_label(nb::handle ep) {
    std::optional<nb::object> value = bridge::find_attribute(ep, "value");
    return value ? *value : nb::object(nb::repr(ep));
}

nb::object load_sync_class(nb::handle ep) {
    try {
        return ep.attr("load")();
    } catch (nb::python_error& e) {
        if (!is_module_not_found(e))
            throw;
        // Handled while repairing, so a repair that gives up raises this very
        // error again and a second failure carries it as its context.
        bridge::Handling handling(e);
        globals["_ensure_dist_importable"](ep);
        return ep.attr("load")();
    }
}

// The folder of a package with an initialiser, else the module file itself.
nb::object package_location(nb::handle file) {
    nb::object path = globals["Path"](file);
    if (path.attr("name").equal(nb::str("__init__.py")))
        return path.attr("parent");
    return path;
}

struct PackageFacts {
    nb::object path = nb::none();
    nb::object version = nb::none();
};

// Best effort: a failure keeps what was found before it.
PackageFacts package_facts(nb::handle package_name) {
    PackageFacts facts;
    try {
        nb::object package = loaded_modules()[package_name];
        facts.version = bridge::getattr_or(package, "__version__", nb::none());
        nb::object file = bridge::getattr_or(package, "__file__", nb::none());
        if (bridge::truth(file))
            facts.path = package_location(file);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
    }
    return facts;
}

void register_backend(nb::handle registry, nb::handle key, nb::handle sync_cls) {
    nb::object sync_module_name = sync_cls.attr("__module__");
    nb::object sync_module_class = sync_cls.attr("__name__");
    nb::object config_cls = sync_cls.attr("config_data_class");
    nb::object config_module_name = config_cls.attr("__module__");
    nb::object config_module_class = config_cls.attr("__name__");
    nb::object package_name = top_level_package(sync_module_name);
    PackageFacts package = package_facts(package_name);
    nb::object backend_name = sync_cls.attr("sync_agent_name");
    registry[key] = globals["SyncAgentInfo"](
        "identifier"_a = key, "backend_name"_a = backend_name, "sync_module_name"_a = sync_module_name,
        "sync_module_class"_a = sync_module_class, "config_module_name"_a = config_module_name,
        "config_module_class"_a = config_module_class, "package_name"_a = package_name,
        "package_path"_a = package.path, "package_version"_a = package.version, "sync_class"_a = sync_cls,
        "config_class"_a = config_cls);
}

// A known key keeps its record: a changed class reaches it only through a
// reload pass.
void scan_entry_point(nb::handle ep, nb::handle registry, nb::list& found_keys) {
    try {
        nb::object sync_cls = load_sync_class(ep);
        if (!is_sync_source_class(sync_cls)) {
            logger.error("Entry point %s does not export a SyncSource class: %r", entry_point_label(ep), sync_cls);
            return;
        }
        nb::object key = ep.attr("module");
        found_keys.append(key);
        if (bridge::contains(registry, key))
            return;
        register_backend(registry, key, sync_cls);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        logger.exception("Error loading sync agent %s", entry_point_label(ep));
    }
}

// Drops backends whose entry point is gone, fails to load or no longer
// names a valid class.
void prune(nb::handle registry, nb::handle found_keys) {
    nb::list keys(registry);
    for (nb::handle key : keys)
        if (!bridge::contains(found_keys, key))
            nb::del(registry[key]);
}

void scan_pass(nb::handle now) {
    globals.set("LAST_SCAN_TIME", now);
    globals["_invalidate_import_caches"]();
    nb::list found_keys;
    nb::object metadata = globals["importlib"].attr("metadata");
    nb::object entry_points = metadata.attr("entry_points")("group"_a = entry_point_group);
    nb::object registry = globals["SYNC_BACKENDS"];
    for (nb::handle ep : entry_points)
        scan_entry_point(ep, registry, found_keys);
    prune(registry, found_keys);
}

// ---- the module's functions -----------------------------------------------

// Both decisions are taken before either pass runs, so a reload pass in this
// call never changes whether it scans.
nb::object get_sync_backends(nb::object reload, nb::object scan) {
    nb::object now = globals["time"].attr("monotonic")();
    bool reload_due = bridge::truth(reload) || (now - globals["LAST_RELOAD_TIME"]) > globals["RELOAD_INTERVAL"];
    bool scan_due = bridge::truth(scan) || globals["LAST_SCAN_TIME"].equal(nb::int_(0));
    if (reload_due)
        reload_pass(now);
    if (scan_due)
        scan_pass(now);
    return globals["SYNC_BACKENDS"];
}

// The record of a backend, rescanning once when the identifier is unknown,
// so that a backend installed after start is found without a restart.
nb::object registered_backend(nb::handle backend_identifier) {
    nb::object backends = globals["get_sync_backends"]();
    if (!bridge::contains(backends, backend_identifier)) {
        backends = globals["get_sync_backends"]("scan"_a = true);
        if (!bridge::contains(backends, backend_identifier))
            bridge::raise(globals["SyncSourceBackendNotFoundError"], backend_identifier);
    }
    return backends[backend_identifier];
}

nb::object get_source_config_class(nb::object backend_identifier) {
    return registered_backend(backend_identifier).attr("config_class");
}

nb::object get_source_sync_class(nb::object backend_identifier) {
    return registered_backend(backend_identifier).attr("sync_class");
}

// Empties the per-directory path cache of the metadata search, so that
// distributions installed or removed since the last scan are seen.
void clear_metadata_path_cache(nb::handle metadata_module) {
    if (metadata_module.is_none())
        return;
    std::optional<nb::object> fast_path = bridge::find_attribute(metadata_module, "FastPath");
    if (!fast_path)
        return;
    std::optional<nb::object> cache_clear = bridge::find_attribute(fast_path->attr("__new__"), "cache_clear");
    if (cache_clear)
        (*cache_clear)();
}

void _invalidate_import_caches() {
    invalidate_finder_caches();
    clear_metadata_path_cache(bridge::getattr_or(globals["importlib"], "metadata", nb::none()));
    // The separately installable copy only when something already uses it.
    clear_metadata_path_cache(loaded_modules().attr("get")("importlib_metadata"));
}

// Called while a ModuleNotFoundError of `ep.load()` is handled: an editable
// install made after start registers its import finder through a .pth file
// that only runs when its site directory is processed again.
void _ensure_dist_importable(nb::object ep) {
    nb::object dist = bridge::getattr_or(ep, "dist", nb::none());
    if (dist.is_none())
        bridge::reraise();
    nb::object dist_path = bridge::getattr_or(dist, "_path", nb::none());
    if (dist_path.is_none())
        bridge::reraise();
    // Held as an object first: nanobind turns an attribute accessor into a
    // str by borrowing it, not by calling str().
    nb::object site_packages = globals["Path"](dist_path).attr("parent");
    nb::str sitedir(site_packages);
    logger.info("Re-processing site dir for newly installed backend: %s", sitedir);
    invalidate_finder_caches();
    globals["site"].attr("addsitedir")(sitedir);
}

}  // namespace

NB_MODULE(backends, m) {
    globals.bind(m);
    logger.bind("tavelo_sync_agent.backends.backends");
    nb::module_::import_("importlib.metadata");
    globals.import_module("importlib", "importlib");
    globals.import_module("site", "site");
    globals.import_module("sys", "sys");
    globals.import_module("time", "time");
    globals.import_name("pathlib", "Path");
    nb::object database_base =
        globals.import_name("tavelo_sync_agent.backends.sync_source_abstract", "SyncSourceDatabaseBase");
    nb::object file_base = globals.import_name("tavelo_sync_agent.backends.sync_source_abstract", "SyncSourceFileBase");
    globals.import_name("tavelo_sync_agent.exceptions.CRUD.feedsets", "SyncSourceBackendNotFoundError");

    nb::object text = bridge::builtin("str"), type = bridge::builtin("type"), flag = bridge::builtin("bool");
    nb::object optional = bridge::typing("Optional");
    nb::object sync_class_type = bridge::typing("Type")[bridge::typing("Union")[nb::make_tuple(database_base, file_base)]];

    bridge::make_str_enum(m, "BACKENDS", {
        {"NATIVE", "tavelo_sync_agent_native"},
        {"FOLDERBASE", "tavelo_sync_agent_folderbase"},
    });
    nb::object record = bridge::make_record(m, "SyncAgentInfo", {
        {"identifier", text},
        {"backend_name", text},
        {"sync_module_name", text},
        {"sync_module_class", text},
        {"config_module_name", text},
        {"config_module_class", text},
        {"package_name", text},
        {"package_path", optional[globals["Path"]]},
        {"package_version", optional[text]},
        {"sync_class", sync_class_type},
        {"config_class", type},
    });
    m.attr("SYNC_BACKENDS") = nb::dict();
    m.attr("LAST_RELOAD_TIME") = 0;
    m.attr("LAST_SCAN_TIME") = 0;
    m.attr("RELOAD_INTERVAL") = 10;

    bridge::def_function(m, "get_sync_backends", &get_sync_backends, bridge::arg("reload", flag) = false,
                         bridge::arg("scan", flag) = false,
                         bridge::returns(bridge::builtin("dict")[nb::make_tuple(text, record)]));
    bridge::def_function(m, "get_source_config_class", &get_source_config_class,
                         bridge::arg("backend_identifier", text), bridge::returns(type));
    bridge::def_function(m, "get_source_sync_class", &get_source_sync_class, bridge::arg("backend_identifier", text),
                         bridge::returns(type));
    bridge::def_function(m, "_invalidate_import_caches", &_invalidate_import_caches, bridge::returns(nb::none()));
    bridge::def_function(m, "_ensure_dist_importable", &_ensure_dist_importable, bridge::arg("ep"),
                         bridge::returns(nb::none()));
}
