// The converter registry: converter classes advertised by installed plug-ins
// through their entry point, each recorded once under "module:Class" of the
// module that defines it, re-executed at most once per RELOAD_INTERVAL so
// that updated plug-in code is picked up, and looked up by name with names of
// the legacy converter package mapped to the current one.
//
// Unlike the backend registry it tests no class, resets no import cache in a
// scan and repairs no failed load. The registry and its timestamps are module
// globals read at every call, so callers and tests may read or set them on
// the module.
#include <optional>

#include "bridge.hpp"
#include "registry_support.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using namespace registry_support;

constexpr const char* entry_point_group = "tavelo_sync_agent.converters";
constexpr const char* legacy_package = "tavelo_client.sync.backends.filebase.converters";
constexpr const char* current_package = "tavelo_sync_agent_zn_converters";

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

// ---- reload pass ----------------------------------------------------------

// Whatever the re-executed module now holds under the class's name becomes
// the converter: no class test, as in the scan.
bool reload_converter_class(nb::handle record) {
    nb::object module_name = record.attr("module_name");
    if (!is_loaded(module_name))
        return true;
    nb::object module = reload_loaded(module_name);
    nb::object class_name = record.attr("converter_cls").attr("__name__");
    std::optional<nb::object> cls = bridge::find_attribute(module, class_name);
    if (!cls) {
        logger.warning(nb::str("Converter class {} removed from module {}. Removing converter.")
                           .format(class_name, module_name));
        return false;
    }
    record.attr("converter_cls") = *cls;
    return true;
}

// One failing converter never stops the pass: any other ordinary error keeps
// the entry in whatever state its earlier steps left it.
void reload_entry(nb::handle registry, nb::handle key, nb::handle record) {
    try {
        // A package that can no longer be found drops the entry without
        // touching the class's module.
        if (!reload_package(record, logger) || !reload_converter_class(record))
            nb::del(registry[key]);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        logger.warning(nb::str("Could not reload converter module: {}").format(record.attr("module_name")),
                       "exc_info"_a = true);
    }
}

void reload_pass(nb::handle now) {
    globals.set("LAST_RELOAD_TIME", now);
    globals["importlib"].attr("invalidate_caches")();
    reload_each(globals["CONVERTER_INFO"], reload_entry);
}

// ---- scan -----------------------------------------------------------------

// Best effort: a module that is not loaded leaves both none; a failing path
// step still lets the version be looked up.
ModuleFacts module_facts(nb::handle module_name, nb::handle package_name) {
    ModuleFacts facts;
    try {
        nb::object module = loaded_modules()[module_name];
        try {
            facts.path = location_of(module);
        } catch (nb::python_error& e) {
            if (!bridge::is_ordinary(e))
                throw;
        }
        facts.version = version_of(loaded_modules()[package_name]);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
    }
    return facts;
}

// The key comes from the class, not the entry point, so a class that a
// package re-exports is keyed by the module that defines it. An object whose
// key or package cannot be formed fails the whole call.
void scan_entry_point(nb::handle ep, nb::handle registry, nb::list& found_keys) {
    nb::object cls;
    try {
        cls = ep.attr("load")();
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        logger.exception("Error loading converter %s", entry_point_label(ep));
        return;
    }
    nb::object module_name = cls.attr("__module__");
    nb::object module_class = cls.attr("__name__");
    nb::object key = nb::str("{}:{}").format(module_name, module_class);
    found_keys.append(key);
    if (bridge::contains(registry, key))
        return;
    nb::object package_name = top_level_package(module_name);
    ModuleFacts facts = module_facts(module_name, package_name);
    registry[key] = globals["ConverterInfo"](
        "identifier"_a = key, "module_name"_a = module_name, "module_class"_a = module_class,
        "module_path"_a = facts.path, "package_name"_a = package_name, "package_version"_a = facts.version,
        "converter_cls"_a = cls);
}

// Converters whose entry point is gone or failed to load are dropped.
void scan_pass(nb::handle now) {
    globals.set("LAST_SCAN_TIME", now);
    scan_group(entry_point_group, globals["CONVERTER_INFO"], scan_entry_point);
}

// ---- the module's functions -----------------------------------------------

// Both decisions are taken before either pass runs; the clock never starts a
// scan, only the first call or a caller's request does.
nb::object get_converters(nb::object reload, nb::object scan) {
    nb::object now = globals["time"].attr("monotonic")();
    bool reload_due = (now - globals["LAST_RELOAD_TIME"]) > globals["RELOAD_INTERVAL"] || bridge::truth(reload);
    bool scan_due = globals["LAST_SCAN_TIME"].equal(nb::int_(0)) || bridge::truth(scan);
    run_due_passes(now, reload_due, scan_due, reload_pass, scan_pass);
    return globals["CONVERTER_INFO"];
}

// Names stored before the converters moved to their own package still find
// them; only a name that starts with the old package path is rewritten.
nb::object current_converter_name(nb::handle converter_name) {
    if (bridge::truth(converter_name.attr("startswith")(legacy_package)))
        return converter_name.attr("replace")(legacy_package, current_package);
    return nb::borrow(converter_name);
}

nb::object get_converter(nb::object converter_name) {
    nb::object converters = globals["get_converters"]();
    nb::object name = current_converter_name(converter_name);
    auto rescan = [] { return globals["get_converters"]("scan"_a = true); };
    auto missing = [&] { bridge::raise(globals["NoConvertorException"], nb::str("Converter {} not found").format(name)); };
    return find_or_rescan(converters, name, rescan, missing).attr("converter_cls");
}

}  // namespace

BRIDGE_MODULE(converters, m) {
    bind_registry_module(m, globals, logger);
    nb::object file_converter =
        globals.import_name("tavelo_sync_agent.converters.converter_abstract", "FileConverter");
    globals.import_name("tavelo_sync_agent.exceptions.sync", "NoConvertorException");

    nb::object text = bridge::builtin("str"), flag = bridge::builtin("bool");
    nb::object optional = bridge::typing("Optional");
    nb::object converter_class = bridge::typing("Type")[file_converter];

    m.attr("CONVERTER_INFO") = nb::dict();
    m.attr("LAST_RELOAD_TIME") = 0;
    m.attr("LAST_SCAN_TIME") = 0;
    m.attr("RELOAD_INTERVAL") = 10;

    nb::object record = bridge::make_record(m, "ConverterInfo", {
        {"identifier", text},
        {"module_name", text},
        {"module_class", text},
        {"module_path", optional[globals["Path"]]},
        {"package_name", text},
        {"package_version", optional[text]},
        {"converter_cls", converter_class},
    });

    bridge::def_function(m, "get_converters", &get_converters, bridge::arg("reload", flag) = false,
                         bridge::arg("scan", flag) = false,
                         bridge::returns(bridge::typing("Dict")[nb::make_tuple(text, record)]));
    bridge::def_function(m, "get_converter", &get_converter, bridge::arg("converter_name", text),
                         bridge::returns(converter_class));
}
