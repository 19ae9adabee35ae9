// The manifest of one version 1 sync source and what feeds it: the local scan
// and watcher, or the network-share worker process, all putting (key, time)
// pairs on one update queue that `get_updates` drains into the manifest.
#include "bridge.hpp"
#include "../../absent_path.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

bool is_pair(nb::handle item) {
    return (nb::isinstance<nb::tuple>(item) || nb::isinstance<nb::list>(item)) && nb::len(item) == 2;
}

// Pairs pushed on a share's inter-process queue that have not come out of it
// yet. The queue's feeder thread may still hold them when the worker is
// replaced and the queue dropped with it, so the state keeps them itself.
nb::dict unseen_pushes(nb::handle self) {
    if (std::optional<nb::object> found = bridge::find_attribute(self, "_unseen_pushes"))
        return nb::cast<nb::dict>(*found);
    nb::dict created;
    self.attr("_unseen_pushes") = created;
    return created;
}

// Takes what the queue holds, without waiting, into `into` (later pairs
// replace earlier ones), striking each pushed pair that came out from
// `unseen`. An item that is no pair is logged and passed over, so one bad
// item costs nothing else.
void drain(nb::handle update_queue, nb::dict into, nb::dict unseen) {
    nb::object empty = globals["queue"].attr("Empty");
    while (true) {
        nb::object item;
        try {
            item = update_queue.attr("get_nowait")();
        } catch (nb::python_error& e) {
            if (e.matches(empty))
                return;
            throw;
        }
        if (!is_pair(item)) {
            logger.error("Passing over an update that is not a (key, value) pair: %r", item);
            continue;
        }
        nb::object key = item[0], value = item[1];
        if (unseen.contains(key) && unseen[key].equal(value))
            nb::del(unseen[key]);
        into[key] = value;
    }
}

bool is_process(nb::handle worker) {
    return nb::isinstance(worker, globals["multiprocessing"].attr("process").attr("BaseProcess"));
}

void start_nfs_worker(nb::handle self, nb::object manifest) {
    nb::object multiprocessing = globals["multiprocessing"];
    nb::object update_queue = multiprocessing.attr("Queue")();
    self.attr("update_queue") = update_queue;
    nb::object stop_event = multiprocessing.attr("Event")();
    self.attr("stop_event") = stop_event;
    // Read one by one: a failing attribute raises its own error.
    nb::object root_path = self.attr("root_path"), level = self.attr("level"),
               is_single_file = self.attr("is_single_file");
    nb::tuple arguments = nb::make_tuple(root_path, manifest, update_queue, level, is_single_file, stop_event);
    nb::object worker = multiprocessing.attr("Process")("target"_a = globals["mountsweep"], "args"_a = arguments,
                                                        "daemon"_a = true);
    worker.attr("start")();
    self.attr("worker") = worker;
}

// The worker's own copy of the manifest, as `dict()` makes it: any mapping
// is taken, anything else fails with Python's own TypeError.
nb::dict manifest_copy(nb::handle self) {
    return nb::cast<nb::dict>(nb::module_::import_("builtins").attr("dict")(self.attr("current_manifest")));
}

// Starts a new worker when there is none running. What the old queue still
// holds, and every pushed pair that has not come out of it, is taken along
// and returned, and the new worker starts from the manifest including it; if
// the copy or the start fails, the error passes and the pairs are kept for
// the next attempt.
nb::dict ensure_nfs_worker_alive(nb::handle self) {
    nb::dict taken;
    if (!bridge::truth(self.attr("is_NFS")))
        return taken;
    nb::object worker = self.attr("worker");
    if (!worker.is_none() && is_process(worker) && bridge::truth(worker.attr("is_alive")()))
        return taken;
    if (!worker.is_none())
        logger.warning("The network-share worker of %s is not running; starting a new one", self.attr("root_path"));
    nb::dict manifest = manifest_copy(self);
    if (std::optional<nb::object> carried = bridge::find_attribute(self, "_carried_updates")) {
        taken.attr("update")(*carried);
        nb::delattr(self, "_carried_updates");
    }
    nb::object old_queue = self.attr("update_queue");
    nb::dict unseen = unseen_pushes(self);
    if (!old_queue.is_none())
        drain(old_queue, taken, unseen);
    taken.attr("update")(unseen);
    unseen.clear();
    manifest.attr("update")(taken);
    try {
        self.attr("_start_nfs_worker")(manifest);
    } catch (nb::python_error&) {
        self.attr("_carried_updates") = taken;
        throw;
    }
    return taken;
}

nb::dict get_updates(nb::handle self) {
    nb::dict updates = nb::cast<nb::dict>(self.attr("_ensure_nfs_worker_alive")());
    drain(self.attr("update_queue"), updates, unseen_pushes(self));
    nb::object manifest = self.attr("current_manifest");
    for (auto [key, value] : updates)
        manifest[key] = value;
    return updates;
}

nb::object get_last_change(nb::handle self, nb::object identifier) {
    nb::object path = globals["Path"](self.attr("root_path"));
    for (nb::handle piece : identifier.attr("split")("/"))
        path = path.attr("joinpath")(piece);
    if (!bridge::truth(self.attr("is_single_file")))
        return globals["dataset_get_mod_time"](path);
    // A key whose file cannot exist, in whichever way the system says so,
    // is a dataset without a change yet.
    try {
        return path.attr("stat")().attr("st_mtime");
    } catch (nb::python_error& e) {
        if (!absent_path::means_nothing_exists(e))
            throw;
        return nb::float_(0.0);
    }
}

void push_update(nb::handle self, nb::object identifier, nb::object priority) {
    nb::object value = nb::module_::import_("builtins").attr("float")(priority);
    self.attr("update_queue").attr("put")(nb::make_tuple(identifier, value));
    if (bridge::truth(self.attr("is_NFS")))
        unseen_pushes(self)[identifier] = value;
}

// Runs `step`, ignoring the AttributeError or RuntimeError of an object that
// is half gone; returns false when it was ignored.
template <class Step>
bool tolerate_half_gone(Step&& step) {
    try {
        step();
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError))
            return false;
        throw;
    }
}

void shutdown(nb::handle self, nb::object timeout) {
    nb::object worker = self.attr("worker");
    if (bridge::truth(self.attr("is_NFS")) && is_process(worker)) {
        nb::object stop_event = self.attr("stop_event");
        if (!stop_event.is_none())
            tolerate_half_gone([&] { stop_event.attr("set")(); });
        worker.attr("join")(timeout);
        if (bridge::truth(worker.attr("is_alive")()))
            worker.attr("terminate")();
        self.attr("worker") = nb::none();
        return;
    }
    nb::object observer = self.attr("local_observer");
    if (!observer.is_none()) {
        if (tolerate_half_gone([&] { observer.attr("stop")(); }))
            tolerate_half_gone([&] { observer.attr("join")(timeout); });
        self.attr("local_observer") = nb::none();
    }
    if (nb::isinstance(worker, globals["threading"].attr("Thread")) && bridge::truth(worker.attr("is_alive")()))
        worker.attr("join")(timeout);
    self.attr("worker") = nb::none();
}

// Start-up, before construction returns: the worker for a share, else the
// local scan and watcher.
void start_up(nb::handle self) {
    nb::object level = self.attr("level");
    if (level < nb::int_(0))
        bridge::raise(PyExc_ValueError, nb::str("level must not be negative, got {}").format(level));
    if (bridge::truth(self.attr("is_NFS"))) {
        self.attr("_start_nfs_worker")(self.attr("current_manifest"));
        return;
    }
    self.attr("local_observer") = bridge::call(globals["treewatch"], self.attr("root_path"),
                                               self.attr("current_manifest"), self.attr("update_queue"), level,
                                               self.attr("is_single_file"));
}

void import_names() {
    globals.import_module("multiprocessing", "multiprocessing");
    globals.import_module("queue", "queue");
    globals.import_module("threading", "threading");
    globals.import_name("pathlib", "Path");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "dataset_get_mod_time");
    globals.import_name("tavelo_sync_agent.sync.manifests.v1.mountsweep", "mountsweep");
    globals.import_name("tavelo_sync_agent.sync.manifests.v1.treewatch", "treewatch");
}

}  // namespace

BRIDGE_MODULE(ledgerhub, m) {
    globals.bind(m);
    logger.bind("tavelo_sync_agent.sync.manifests.v1.ledgerhub");
    import_names();

    nb::object any = bridge::typing("Any"), optional_any = bridge::typing("Optional")[any];
    nb::object boolean = bridge::builtin("bool");
    nb::object manifest_type = bridge::typing("Dict")[nb::make_tuple(bridge::builtin("str"), bridge::builtin("float"))];
    nb::object start = nb::cpp_function(&start_up, nb::name("__post_init__"), "self"_a);

    nb::object state = bridge::make_record(m, "ManifestStateV1",
                                           {{"root_path", globals["Path"]},
                                            {"current_manifest", manifest_type},
                                            {"level", bridge::builtin("int")},
                                            {"is_NFS", boolean, nb::bool_(false)},
                                            {"is_single_file", boolean, nb::bool_(false)},
                                            {"update_queue", any, nb::handle(), globals["queue"].attr("Queue")},
                                            {"worker", optional_any, nb::none()},
                                            {"stop_event", optional_any, nb::none()},
                                            {"local_observer", optional_any, nb::none()}},
                                           start);
    bridge::def_method(state, "get_updates", &get_updates);
    bridge::def_method(state, "get_last_change", &get_last_change, "identifier"_a);
    bridge::def_method(state, "push_update", &push_update, "identifier"_a, "priority"_a);
    bridge::def_method(state, "shutdown", &shutdown, "timeout"_a = 2.0);
    bridge::def_method(state, "_start_nfs_worker", &start_nfs_worker, "manifest"_a);
    bridge::def_method(state, "_ensure_nfs_worker_alive", &ensure_nfs_worker_alive);
}
