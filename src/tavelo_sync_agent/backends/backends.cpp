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
#include "registry_support.hpp"

#include <optional>

namespace nb = nanobind;
using namespace nb::literals;
using namespace registry_support;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

constexpr const char* entry_point_group = "tavelo_sync_agent.backends";

bool is_module_not_found(const nb::python_error& error) {
    return error.matches(PyExc_ModuleNotFoundError);
}

// The subclass test raises TypeError for a non-class, which callers report
// as a failure of the entry rather than as a wrong class.
bool is_sync_source_class(nb::handle cls) {
    return nb::issubclass(cls, globals["SyncSourceDatabaseBase"]) ||
           nb::issubclass(cls, globals["SyncSourceFileBase"]);
}

void invalidate_finder_caches() {
    globals["importlib"].attr("invalidate_caches")();
    globals["sys"].attr("path_importer_cache").attr("clear")();
}

// ---- reload pass ----------------------------------------------------------

// Each step answers whether the entry stays; a step that drops it has
// logged why.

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
        bool stays = reload_package(record, logger) && reload_sync_class(record) && reload_config_class(record);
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
    reload_each(globals["SYNC_BACKENDS"], reload_entry);
}

// ---- scan -----------------------------------------------------------------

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

// Best effort: a failure keeps what was found before it.
ModuleFacts package_facts(nb::handle package_name) {
    ModuleFacts facts;
    try {
        nb::object package = loaded_modules()[package_name];
        facts.version = version_of(package);
        facts.path = location_of(package);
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
    ModuleFacts package = package_facts(package_name);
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

// Backends whose entry point is gone, fails to load or no longer names a
// valid class are dropped.
void scan_pass(nb::handle now) {
    globals.set("LAST_SCAN_TIME", now);
    globals["_invalidate_import_caches"]();
    scan_group(entry_point_group, globals["SYNC_BACKENDS"], scan_entry_point);
}

// ---- the module's functions -----------------------------------------------

// Both decisions are taken before either pass runs, so a reload pass in this
// call never changes whether it scans.
nb::object get_sync_backends(nb::object reload, nb::object scan) {
    nb::object now = globals["time"].attr("monotonic")();
    bool reload_due = bridge::truth(reload) || (now - globals["LAST_RELOAD_TIME"]) > globals["RELOAD_INTERVAL"];
    bool scan_due = bridge::truth(scan) || globals["LAST_SCAN_TIME"].equal(nb::int_(0));
    run_due_passes(now, reload_due, scan_due, reload_pass, scan_pass);
    return globals["SYNC_BACKENDS"];
}

// The record of a backend, rescanning once when the identifier is unknown.
nb::object registered_backend(nb::handle backend_identifier) {
    nb::object backends = globals["get_sync_backends"]();
    auto rescan = [] { return globals["get_sync_backends"]("scan"_a = true); };
    auto missing = [&] { bridge::raise(globals["SyncSourceBackendNotFoundError"], backend_identifier); };
    return find_or_rescan(backends, backend_identifier, rescan, missing);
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

BRIDGE_MODULE(backends, m) {
    bind_registry_module(m, globals, logger);
    globals.import_module("site", "site");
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
