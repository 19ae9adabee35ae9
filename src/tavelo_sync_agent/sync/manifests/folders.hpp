// Folder listings and watcher start-up shared by the discovery modules.
// Header-only, so that each module stays one translation unit and none links
// against another.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "os_error.hpp"
#include "oslayer.hpp"

namespace manifests {

namespace nb = nanobind;
using namespace nb::literals;

using bridge::fs_bytes;
using bridge::fs_text;
using bridge::raise_os_error;
using oslayer::Entry;
using oslayer::list_folder;

// A name in a folder, joined with the system's own separator: relative paths
// made here become keys in the platform's own notation.
inline std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || (path.back() != oslayer::separator && path.back() != '/'))
        path += oslayer::separator;
    path += name;
    return path;
}

// A folder itself, not a link to one.
inline bool is_real_folder(const std::string& folder, const Entry& entry) {
    oslayer::EntryKind kind = entry.kind;
    if (kind == oslayer::EntryKind::unknown)
        kind = oslayer::kind_of(join(folder, entry.name));
    return kind == oslayer::EntryKind::folder;
}

// Whether the path exists, links followed. Any failure of the status query
// means no: a dangling link or a loop, and a folder closed to us, whose entry
// a recursive glob passes over as well.
inline bool exists(const std::string& path) { return oslayer::status_error(path) == 0; }

inline bool is_vanished(int error) { return error == ENOENT || error == ENOTDIR; }
inline bool is_unreadable(int error) { return error == EACCES || error == EPERM; }

// Stops a watchdog observer and waits for it; errors of a half-started one
// are of no interest to a caller that is already failing.
inline void stop_observer(nb::handle observer) {
    try {
        observer.attr("stop")();
        if (bridge::truth(observer.attr("is_alive")()))
            observer.attr("join")();
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
    }
}

// The events the watchers answer (created, modified, moved). Without this
// filter every open and read of a file in the tree, the agent's own reads for
// hashing and uploading included, wakes the observer's threads, which then
// contend with the sync loop for the interpreter lock.
inline nb::list answered_event_kinds() {
    nb::module_ events = nb::module_::import_("watchdog.events");
    nb::list kinds;
    for (const char* name : {"FileCreatedEvent", "DirCreatedEvent", "FileModifiedEvent", "DirModifiedEvent",
                             "FileMovedEvent", "DirMovedEvent"})
        kinds.append(events.attr(name));
    return kinds;
}

// A started observer watching the root recursively with the handler. An
// OSError there (the system's watch limit) leaves nothing running and passes
// as an OSError with the same errno that names the source root.
inline nb::object start_observer(nb::handle observer_class, nb::handle handler, nb::handle root_path) {
    nb::object observer = observer_class();
    try {
        observer.attr("schedule")(handler, nb::str(root_path), "recursive"_a = true,
                                  "event_filter"_a = answered_event_kinds());
        observer.attr("start")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError))
            throw;
        bridge::CaughtError error(e);
        stop_observer(observer);
        bridge::Handling handling(error);
        nb::object errno_value = error.value().attr("errno");
        nb::object strerror = error.value().attr("strerror");
        nb::str message = nb::str("Cannot watch the source root {}: {}").format(root_path, strerror);
        bridge::raise_from(nb::handle(PyExc_OSError)(errno_value, message), error.value());
    }
    return observer;
}

}  // namespace manifests
