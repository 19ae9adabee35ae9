// The watcher side shared by the local-folder discovery modules: what their
// watchdog handlers do with an event, and a scan that runs under a watcher.
// Each module passes its own globals, so a patched module attribute (`Path`,
// `enqueue_updates`, `logger`) is seen as in the module's own code.
#pragma once

#include "folders.hpp"

namespace manifests {

// Reports one dataset and its modification time to the discovery loop.
inline void enqueue_update(const bridge::ModuleGlobals& globals, nb::handle update_queue,
                           nb::handle current_manifest, nb::handle key, nb::handle mod_time) {
    nb::dict update;
    update[key] = mod_time;
    globals["enqueue_updates"](update_queue, current_manifest, update);
}

// The handler's `__init__`: watchdog's own, then what every change report needs.
inline void init_watcher(const bridge::ModuleGlobals& globals, nb::handle self, nb::handle root_path,
                         nb::handle update_queue, nb::handle current_manifest) {
    globals["FileSystemEventHandler"].attr("__init__")(self);
    self.attr("root_path") = root_path;
    self.attr("update_queue") = update_queue;
    self.attr("current_manifest") = current_manifest;
}

// Hands the changed path to the handler's `add_update`. An error there would
// end watchdog's dispatch thread and every later change would be lost: it is
// logged with the path, and the watcher goes on.
inline void report_change(const bridge::ModuleGlobals& globals, nb::handle self, nb::handle event_path) {
    nb::object text = nb::str(event_path);
    nb::object path = globals["Path"](text);
    try {
        self.attr("add_update")(path);
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        bridge::Logger(globals).exception("Could not report the change of %s", text);
    }
}

// Runs `scan` while `observer` (None when there is no watcher) already
// watches, so a change made during the scan to a part it has passed is still
// seen. A failed scan must not leave the watcher running unseen by anyone.
template <class Scan>
nb::object scan_watched(nb::object observer, Scan&& scan) {
    try {
        scan();
    } catch (...) {
        if (!observer.is_none())
            stop_observer(observer);
        throw;
    }
    return observer;
}

}  // namespace manifests
