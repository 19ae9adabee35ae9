/*
 * Looks modules up in `sys.modules` and reads their version and file, giving None for what a
 * module lacks. The package reload builds on these lookups: it checks that the package is loaded,
 * re-executes it, then stores the new version on the caller's record.
 */
#include "registry_support.hpp"

#include <optional>
#include <string>

#include <nanobind/stl/string.h>

namespace registry_support {

void bind_registry_module(nb::module_ module, bridge::ModuleGlobals& globals, const bridge::Logger& logger) {
    globals.bind(module);
    logger.bind(nb::cast<std::string>(module.attr("__name__")).c_str());
    // Importing `importlib` alone need not load this submodule, so it is loaded by name and the
    // result dropped.
    nb::module_::import_("importlib.metadata");
    globals.import_module("importlib", "importlib");
    globals.import_module("sys", "sys");
    globals.import_module("time", "time");
    globals.import_name("pathlib", "Path");
}

nb::object loaded_modules() { return nb::module_::import_("sys").attr("modules"); }

bool is_loaded(nb::handle module_name) { return bridge::contains(loaded_modules(), module_name); }

nb::object reload_loaded(nb::handle module_name) {
    // The subscript raises KeyError for a module that is not loaded, so check `is_loaded` first.
    return nb::module_::import_("importlib").attr("reload")(loaded_modules()[module_name]);
}

// "a.b.c" partitions into ("a", ".", "b.c"), giving "a".
nb::object top_level_package(nb::handle module_name) { return module_name.attr("partition")(".")[0]; }

nb::object module_location(nb::handle file) {
    nb::object path = nb::module_::import_("pathlib").attr("Path")(file);
    // "/x/pkg/__init__.py" gives "/x/pkg", while "/x/mod.py" stays as it is.
    if (path.attr("name").equal(nb::str("__init__.py")))
        return path.attr("parent");
    return path;
}

nb::object version_of(nb::handle module) { return bridge::getattr_or(module, "__version__", nb::none()); }

nb::object location_of(nb::handle module) {
    nb::object file = bridge::getattr_or(module, "__file__", nb::none());
    return bridge::truth(file) ? module_location(file) : nb::none();
}

bool reload_package(nb::handle record, const bridge::Logger& logger) {
    nb::object package_name = record.attr("package_name");
    if (!is_loaded(package_name))
        return true;
    try {
        nb::object package = reload_loaded(package_name);
        record.attr("package_version") = version_of(package);
    } catch (nb::python_error& e) {
        // Any other error from re-executing the package reaches the caller, with the record's
        // version left as it was.
        if (!e.matches(PyExc_ModuleNotFoundError))
            throw;
        logger.warning("Package %s not found during reload.", package_name);
        return false;
    }
    return true;
}

nb::object entry_point_label(nb::handle ep) {
    std::optional<nb::object> value = bridge::find_attribute(ep, "value");
    return value ? *value : nb::object(nb::repr(ep));
}

}  // namespace registry_support
