// Version 2 discovery for a local folder: a watcher over the whole tree, then
// one scan for every folder that holds the dataset info file.
//
// The scan lists folders on a few threads without the GIL and hands datasets
// on in the order of a recursive glob (each folder before its subfolders,
// siblings in listing order); the two utility calls per dataset run in the
// caller's thread.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../watcher.hpp"
#include "../../absent_path.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

// One folder of the scan: filled in by the worker that lists it.
struct Folder {
    std::string relative;  // bytes, "" for the root
    bool listed = false;
    bool is_dataset = false;
    int error = 0;  // errno of listing it
    std::vector<std::unique_ptr<Folder>> subfolders;
};

// What the caller learns of one folder, in search order.
struct Finding {
    std::string relative;
    bool is_dataset;
    int error;
};

// Lists the tree below `root` on worker threads, deepest-first so that the
// listings run just ahead of the caller's pre-order walk. Folders reached
// through links are never entered, so a link loop cannot hold it up.
// Destroying it stops and joins the workers, even when the caller stops early.
class TreeSearch {
public:
    TreeSearch(std::string root, std::string info_name, unsigned threads)
        : root_(std::move(root)), info_name_(std::move(info_name)) {
        auto top = std::make_unique<Folder>();
        work_.push_back(top.get());
        pending_.push_back(std::move(top));
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    }

    ~TreeSearch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    TreeSearch(const TreeSearch&) = delete;
    TreeSearch& operator=(const TreeSearch&) = delete;

    // The next folders in search order that are datasets or failed to list:
    // waits for at least one (or the end), then takes every one already
    // listed, so the caller takes the GIL once per batch. Empty at the end.
    std::vector<Finding> next_findings() {
        std::vector<Finding> findings;
        std::unique_lock lock(mutex_);
        while (!pending_.empty()) {
            Folder* folder = pending_.back().get();
            if (!folder->listed) {
                if (!findings.empty())
                    break;
                listed_.wait(lock, [folder] { return folder->listed; });
            }
            std::unique_ptr<Folder> done = std::move(pending_.back());
            pending_.pop_back();
            for (auto child = done->subfolders.rbegin(); child != done->subfolders.rend(); ++child)
                pending_.push_back(std::move(*child));
            if (done->is_dataset || done->error)
                findings.push_back({std::move(done->relative), done->is_dataset, done->error});
        }
        return findings;
    }

private:
    std::string path_of(const Folder& folder) const {
        return folder.relative.empty() ? root_ : manifests::join(root_, folder.relative);
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (stopping_)
                return;
            Folder* folder = work_.back();
            work_.pop_back();
            lock.unlock();
            std::vector<std::unique_ptr<Folder>> subfolders;
            bool is_dataset = false;
            int error = list(*folder, subfolders, is_dataset);
            lock.lock();
            folder->is_dataset = is_dataset;
            folder->error = error;
            folder->subfolders = std::move(subfolders);
            folder->listed = true;
            for (auto child = folder->subfolders.rbegin(); child != folder->subfolders.rend(); ++child)
                work_.push_back(child->get());
            if (!folder->subfolders.empty())
                work_ready_.notify_all();
            listed_.notify_one();
        }
    }

    // Lists one folder: its real subfolders, and whether it holds the info
    // file. The name in the listing is not enough: a link must lead somewhere,
    // and in a folder we may list but not search the file cannot be reached,
    // so the glob's existence test fails there too.
    int list(const Folder& folder, std::vector<std::unique_ptr<Folder>>& subfolders, bool& is_dataset) const {
        std::string path = path_of(folder);
        std::vector<manifests::Entry> entries;
        if (int error = manifests::list_folder(path, entries)) {
            is_dataset = manifests::exists(manifests::join(path, info_name_));
            return error;
        }
        for (const manifests::Entry& entry : entries) {
            if (entry.name == info_name_)
                is_dataset = manifests::exists(manifests::join(path, info_name_));
            if (manifests::is_real_folder(path, entry)) {
                auto child = std::make_unique<Folder>();
                child->relative = folder.relative.empty() ? entry.name : manifests::join(folder.relative, entry.name);
                subfolders.push_back(std::move(child));
            }
        }
        return 0;
    }

    const std::string root_;
    const std::string info_name_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable listed_;
    bool stopping_ = false;
    std::vector<Folder*> work_;
    // The caller's pre-order stack: owns every folder not yet handed on.
    std::vector<std::unique_ptr<Folder>> pending_;
    std::vector<std::thread> workers_;
};

unsigned search_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

bool is_folder(const std::string& path) { return oslayer::kind_of(path, true) == oslayer::EntryKind::folder; }

// Hands one dataset on: a folder gone meanwhile is passed over quietly, one
// that may not be read with a warning; other errors end the scan.
void hand_on(nb::handle root_path, nb::handle current_manifest, nb::handle update_queue, nb::str key) {
    nb::object folder = key.equal(nb::str(".")) ? nb::borrow(root_path) : root_path.attr("joinpath")(key);
    nb::object mod_time;
    try {
        mod_time = globals["dataset_get_mod_time"](folder);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError))
            return;
        if (!e.matches(PyExc_PermissionError))
            throw;
        logger.warning("Cannot read the dataset folder %s: %s", folder, nb::str(e.value()));
        return;
    }
    manifests::enqueue_update(globals, update_queue, current_manifest, key, mod_time);
}

void report_unlistable(nb::handle root_path, const Finding& finding) {
    if (manifests::is_vanished(finding.error))
        return;
    nb::object folder = finding.relative.empty() ? nb::borrow(root_path)
                                                 : root_path.attr("joinpath")(manifests::fs_text(finding.relative));
    if (!manifests::is_unreadable(finding.error))
        manifests::raise_os_error(finding.error, manifests::fs_bytes(folder));
    logger.warning("Cannot list the folder %s; nothing below it is searched", folder);
}

void initial_scan(nb::handle root_path, nb::handle current_manifest, nb::handle update_queue) {
    nb::object root = globals["Path"](root_path);
    std::string root_bytes = manifests::fs_bytes(root);
    if (!bridge::without_gil([&] { return is_folder(root_bytes); }))
        return;
    TreeSearch search(root_bytes, manifests::fs_bytes(globals["ZN_DATASET_INFO_FILE"]), search_threads());
    while (true) {
        std::vector<Finding> findings = bridge::without_gil([&] { return search.next_findings(); });
        if (findings.empty())
            return;
        for (const Finding& finding : findings) {
            if (finding.is_dataset) {
                nb::str key = finding.relative.empty() ? nb::str(".") : manifests::fs_text(finding.relative);
                hand_on(root, current_manifest, update_queue, key);
            }
            if (finding.error)
                report_unlistable(root, finding);
        }
    }
}

nb::object treewatch(nb::object root_path, nb::object current_manifest, nb::object update_queue,
                     nb::object enable_watcher) {
    nb::object observer = nb::none();
    if (bridge::truth(enable_watcher)) {
        nb::object handler = globals["ManifestV2Watcher"](root_path, update_queue, current_manifest);
        observer = manifests::start_observer(globals["Observer"], handler, root_path);
    }
    return manifests::scan_watched(observer, [&] { initial_scan(root_path, current_manifest, update_queue); });
}

// Handler ----------------------------------------------------------------

void watcher_init(nb::handle self, nb::object root_path, nb::object update_queue, nb::object current_manifest) {
    manifests::init_watcher(globals, self, root_path, update_queue, current_manifest);
}

void on_created(nb::handle self, nb::handle event) { manifests::report_change(globals, self, event.attr("src_path")); }
void on_modified(nb::handle self, nb::handle event) { manifests::report_change(globals, self, event.attr("src_path")); }
void on_moved(nb::handle self, nb::handle event) { manifests::report_change(globals, self, event.attr("dest_path")); }

// The bit of a Windows reparse tag that marks an entry standing for another
// path: a symbolic link, or a junction, which pathlib counts as no link.
constexpr unsigned long name_surrogate_bit = 0x20000000;

// Whether the entry itself leads elsewhere, as the scan decides it; an entry
// gone meanwhile leads nowhere.
bool is_link(nb::handle path) {
    nb::object status;
    try {
        status = nb::module_::import_("os").attr("lstat")(path);
    } catch (nb::python_error& e) {
        if (!absent_path::means_nothing_exists(e))
            throw;
        return false;
    }
    if (bridge::truth(nb::module_::import_("stat").attr("S_ISLNK")(status.attr("st_mode"))))
        return true;
    nb::object tag = bridge::getattr_or(status, "st_reparse_tag", nb::int_(0));
    return (nb::cast<unsigned long>(tag) & name_surrogate_bit) != 0;
}

// The nearest dataset folder among the changed entry and its ancestors
// strictly below the root, or none. The scan's rule holds here too: a link is
// never a dataset folder, and a change below a link (whose target may lie
// anywhere) is in no dataset of the tree, whatever the target holds.
nb::object enclosing_dataset(nb::object path, nb::handle root) {
    nb::object info_name = globals["ZN_DATASET_INFO_FILE"];
    nb::object found = nb::none();
    for (bool changed_entry = true; !path.equal(root); changed_entry = false) {
        if (is_link(path)) {
            if (!changed_entry)
                return nb::none();
        } else if (found.is_none() && bridge::truth(path.attr("joinpath")(info_name).attr("exists")())) {
            found = path;
        }
        path = path.attr("parent");
        if (path.attr("parent").equal(path))
            return nb::none();
    }
    return found;
}

// Reports the nearest dataset among the changed entry and its ancestors
// strictly below the root; the root itself is never reported by the watcher.
void add_update(nb::handle self, nb::object path) {
    nb::object name = path.attr("name");
    if (bridge::truth(name.attr("startswith")(".")))
        return;
    // Compared as paths: a root given as text must still stop the walk.
    nb::object root = globals["Path"](self.attr("root_path"));
    nb::object dataset = enclosing_dataset(path, root);
    if (dataset.is_none())
        return;
    nb::object key = nb::str(dataset.attr("relative_to")(root));
    nb::object mod_time;
    try {
        mod_time = globals["dataset_get_mod_time"](dataset);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError))
            return;
        throw;
    }
    manifests::enqueue_update(globals, self.attr("update_queue"), self.attr("current_manifest"), key, mod_time);
}

void import_names() {
    globals.import_name("pathlib", "Path");
    globals.import_name("watchdog.observers", "Observer");
    globals.import_name("watchdog.events", "FileSystemEventHandler");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "enqueue_updates");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "dataset_get_mod_time");
    globals.import_name("tavelo_sync_agent.sync.manifests.v2.definitions", "ZN_DATASET_INFO_FILE");
}

}  // namespace

BRIDGE_MODULE(treeharvest, m) {
    globals.bind(m);
    logger.bind("tavelo_sync_agent.sync.manifests.v2.treeharvest");
    import_names();

    nb::object watcher = bridge::make_class(m, "ManifestV2Watcher", nb::make_tuple(globals["FileSystemEventHandler"]));
    bridge::def_method(watcher, "__init__", &watcher_init, "root_path"_a, "update_queue"_a, "current_manifest"_a);
    bridge::def_method(watcher, "on_created", &on_created, "event"_a);
    bridge::def_method(watcher, "on_modified", &on_modified, "event"_a);
    bridge::def_method(watcher, "on_moved", &on_moved, "event"_a);
    bridge::def_method(watcher, "add_update", &add_update, "path"_a);

    bridge::def_function(m, "treewatch", &treewatch, "root_path"_a, "current_manifest"_a, "update_queue"_a,
                         "enable_watcher"_a = true);
}
