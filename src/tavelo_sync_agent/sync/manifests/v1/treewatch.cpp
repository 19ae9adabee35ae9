// Version 1 discovery for a local folder: a watcher over the tree, then one
// full scan. Datasets are folders exactly `level` below the root, or single
// entries `level` components below it.
//
// The watcher starts before the scan, so a change made while the scan runs,
// to a part it has already passed, is still seen.
#include "../watcher.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

// A negative level is refused with ValueError; zero passes. The level is still a Python object
// here, so the comparison runs through Python and can itself fail.
void check_level(nb::handle level) {
    int below_zero = PyObject_RichCompareBool(level.ptr(), nb::int_(0).ptr(), Py_LT);
    // The comparison gives 1 for true, 0 for false and -1 with a Python error set. That error has
    // to be thrown on, or -1 would count as true below.
    if (below_zero < 0)
        throw nb::python_error();
    if (below_zero)
        bridge::raise(PyExc_ValueError, nb::str("level must not be negative, got {}").format(level));
}

void full_scan(nb::handle root_path, nb::handle current_manifest, nb::handle update_queue, nb::handle level,
               nb::handle is_single_file) {
    nb::object pairs = globals["dataset_explorer_full"](root_path, level, is_single_file);
    nb::object enqueue_updates = globals["enqueue_updates"];
    // Each pair is handed on alone in a one-key dict, so what was found before the iteration fails
    // has already reached `enqueue_updates`.
    for (nb::handle pair : pairs) {
        nb::dict update;
        update[pair[0]] = pair[1];
        enqueue_updates(update_queue, current_manifest, update);
    }
}

nb::object treewatch(nb::object root_path, nb::object current_manifest, nb::object update_queue, nb::object level,
                     nb::object is_single_file, nb::object enable_watcher) {
    // Checked before anything is started, so a bad level raises without leaving an observer
    // running.
    check_level(level);
    nb::object observer = nb::none();
    if (bridge::truth(enable_watcher)) {
        // The handler takes the queue before the manifest, the reverse of this function's own
        // order. All are plain objects, so the compiler would not notice a swap.
        nb::object handler =
            globals["ManifestV1Watcher"](root_path, update_queue, current_manifest, level, is_single_file);
        observer = manifests::start_observer(globals["Observer"], handler, root_path);
    }
    return manifests::scan_watched(
        observer, [&] { full_scan(root_path, current_manifest, update_queue, level, is_single_file); });
}

// Handler ----------------------------------------------------------------

void watcher_init(nb::handle self, nb::object root_path, nb::object update_queue, nb::object current_manifest,
                  nb::object level, nb::object is_single_file) {
    manifests::init_watcher(globals, self, root_path, update_queue, current_manifest);
    self.attr("level") = level;
    self.attr("is_single_file") = nb::bool_(bridge::truth(is_single_file));
}

void on_created(nb::handle self, nb::handle event) { manifests::report_change(globals, self, event.attr("src_path")); }
void on_modified(nb::handle self, nb::handle event) { manifests::report_change(globals, self, event.attr("src_path")); }
// A move is reported at its destination, since the source path no longer holds the entry.
void on_moved(nb::handle self, nb::handle event) { manifests::report_change(globals, self, event.attr("dest_path")); }

void enqueue(nb::handle self, nb::handle key, nb::handle mod_time) {
    manifests::enqueue_update(globals, self.attr("update_queue"), self.attr("current_manifest"), key, mod_time);
}

// The dataset folder holding the change: the first `level` components of the
// changed folder (or of the folder holding the changed file), keyed with "/".
void add_folder_update(nb::handle self, nb::handle path, Py_ssize_t level) {
    // A path that is gone is no folder either, so its parent is used. With root /data and level 2,
    // a change to /data/a/b/c/x.txt gives the parts a, b, c and the key "a/b".
    nb::object candidate = bridge::truth(path.attr("is_dir")()) ? nb::borrow(path) : path.attr("parent");
    nb::tuple parts = nb::tuple(candidate.attr("relative_to")(self.attr("root_path")).attr("parts"));
    // A change above dataset depth belongs to no dataset: at level 2, /data/a/x.txt leaves only
    // the part a. At level 0 nothing is kept and the folder is the root itself.
    if (static_cast<Py_ssize_t>(parts.size()) < level)
        return;
    nb::list kept;
    for (Py_ssize_t i = 0; i < level; ++i)
        kept.append(parts[i]);
    nb::object key = nb::str("/").attr("join")(kept);
    nb::object folder = globals["Path"](self.attr("root_path")).attr("joinpath")(*kept);
    // The folder can vanish between the event and this lookup; then there is nothing to report.
    // Other errors pass to the caller.
    try {
        nb::object mod_time = globals["dataset_get_mod_time"](nb::str(folder));
        enqueue(self, key, mod_time);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
    }
}

// A single-file dataset: the entry exactly `level` components below the root,
// whatever its kind, with the later of its two status times.
void add_single_file_update(nb::handle self, nb::handle path, Py_ssize_t level) {
    nb::object relative = path.attr("relative_to")(self.attr("root_path"));
    // The depth must match exactly: at level 2, a/b is taken, while a and a/b/c are ignored.
    if (static_cast<Py_ssize_t>(nb::len(nb::object(relative.attr("parts")))) != level)
        return;
    nb::object status;
    try {
        status = path.attr("stat")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
        return;
    }
    nb::object mtime = status.attr("st_mtime"), ctime = status.attr("st_ctime");
    // On Unix a file can arrive with an old mtime but a fresh ctime: with mtime 100 and ctime 250,
    // 250 is reported.
    nb::object later = nb::module_::import_("builtins").attr("max")(mtime, ctime);
    enqueue(self, nb::str(relative), later);
}

// Only the last component is tested for a leading dot: a/.tmp is dropped, while .a/x.txt goes on
// to the level rules.
void add_update(nb::handle self, nb::object path) {
    nb::object name = path.attr("name");
    if (bridge::truth(name.attr("startswith")(".")))
        return;
    Py_ssize_t level = nb::cast<Py_ssize_t>(self.attr("level"));
    if (bridge::truth(self.attr("is_single_file")))
        add_single_file_update(self, path, level);
    else
        add_folder_update(self, path, level);
}

void import_names() {
    globals.import_name("pathlib", "Path");
    globals.import_name("watchdog.observers", "Observer");
    globals.import_name("watchdog.events", "FileSystemEventHandler");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "enqueue_updates");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "dataset_get_mod_time");
    globals.import_name("tavelo_sync_agent.sync.manifests.v1.mountsweep", "dataset_explorer_full");
}

}  // namespace

BRIDGE_MODULE(treewatch, m) {
    globals.bind(m);
    logger.bind("tavelo_sync_agent.sync.manifests.v1.treewatch");
    // Has to come before the class is made, which takes its base from these names.
    import_names();

    nb::object watcher = bridge::make_class(m, "ManifestV1Watcher", nb::make_tuple(globals["FileSystemEventHandler"]));
    bridge::def_method(watcher, "__init__", &watcher_init, "root_path"_a, "update_queue"_a, "current_manifest"_a,
                       "level"_a, "is_single_file"_a);
    bridge::def_method(watcher, "on_created", &on_created, "event"_a);
    bridge::def_method(watcher, "on_modified", &on_modified, "event"_a);
    bridge::def_method(watcher, "on_moved", &on_moved, "event"_a);
    bridge::def_method(watcher, "add_update", &add_update, "path"_a);

    // `start_up` in ledgerhub.cpp passes only the first five arguments, so it relies on the
    // watcher being on by default.
    bridge::def_function(m, "treewatch", &treewatch, "root_path"_a, "current_manifest"_a, "update_queue"_a, "level"_a,
                         "is_single_file"_a = false, "enable_watcher"_a = true);
}
