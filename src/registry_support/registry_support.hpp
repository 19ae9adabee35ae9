// Plumbing the plug-in registries (backends, converters) share: the loaded
// modules and re-executing one, entry points of a group and how one is named
// in a message, where a module lives, and the walk over a registry that may
// drop entries. No registry logic: each registry keeps its own scan and
// reload passes, which differ by design.
#pragma once

#include "bridge.hpp"

namespace registry_support {

namespace nb = nanobind;

// Binds the module's globals and logger, and the modules a registry reads
// at call time (`importlib`, `sys`, `time`, `Path`), as its imports would.
void bind_registry_module(nb::module_ module, bridge::ModuleGlobals& globals, const bridge::Logger& logger);

// sys.modules, read at each call.
nb::object loaded_modules();
bool is_loaded(nb::handle module_name);
// Re-executes a loaded module in place; the module object stays the same.
nb::object reload_loaded(nb::handle module_name);

// `module_name` up to its first ".", all of it when it holds none.
nb::object top_level_package(nb::handle module_name);
// The folder of a package's initialiser, else the module file itself.
nb::object module_location(nb::handle file);

// A loaded module's __version__, else None.
nb::object version_of(nb::handle module);
// Where a loaded module lives (see module_location), else None when it has
// no file.
nb::object location_of(nb::handle module);

// What is known of a loaded module or package, best effort: none when not.
struct ModuleFacts {
    nb::object path = nb::none();
    nb::object version = nb::none();
};

// Re-executes the record's package when it is loaded and refreshes its
// version. False, logged, when the package can no longer be found.
bool reload_package(nb::handle record, const bridge::Logger& logger);

// Calls `reload_entry(registry, key, record)` for every entry, on a snapshot,
// so that entries can be deleted from the live map while it is walked.
template <class ReloadEntry>
void reload_each(nb::handle registry, ReloadEntry&& reload_entry) {
    nb::list snapshot(registry.attr("items")());
    for (nb::handle item : snapshot)
        reload_entry(registry, item[0], item[1]);
}

// The entry point's text ("module:attr"), else its repr.
nb::object entry_point_label(nb::handle ep);

// Calls `scan_entry_point(ep, registry, found_keys)` for every entry point
// of `group`; the entry points append the keys they find, and registry
// entries whose key none found are dropped.
template <class ScanEntryPoint>
void scan_group(const char* group, nb::handle registry, ScanEntryPoint&& scan_entry_point) {
    using namespace nb::literals;
    nb::list found_keys;
    nb::object metadata = nb::module_::import_("importlib.metadata");
    for (nb::handle ep : metadata.attr("entry_points")("group"_a = group))
        scan_entry_point(ep, registry, found_keys);
    for (nb::handle key : nb::list(registry))
        if (!bridge::contains(found_keys, key))
            nb::del(registry[key]);
}

// Runs the passes that are due, the reload pass first. The caller takes both
// decisions before either pass runs, so a reload never changes whether it
// scans.
template <class ReloadPass, class ScanPass>
void run_due_passes(nb::handle now, bool reload_due, bool scan_due, ReloadPass&& reload_pass, ScanPass&& scan_pass) {
    if (reload_due)
        reload_pass(now);
    if (scan_due)
        scan_pass(now);
}

// The entry `key` of `entries`, else of what `rescan()` gives, so that a
// plug-in installed after start is found without a restart; `missing()`
// raises when it is still unknown.
template <class Rescan, class Missing>
nb::object find_or_rescan(nb::object entries, nb::handle key, Rescan&& rescan, Missing&& missing) {
    if (!bridge::contains(entries, key)) {
        entries = rescan();
        if (!bridge::contains(entries, key))
            missing();
    }
    return entries[key];
}

}  // namespace registry_support
