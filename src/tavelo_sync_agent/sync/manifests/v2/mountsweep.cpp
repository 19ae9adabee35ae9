// Version 2 discovery on a network share, where no file-system events come:
// full passes over the tree, paced to a few datasets per second, and a quick
// look beside the newest known dataset whenever a run of datasets brings
// nothing new.
//
// The explorers are lazy iterators: each `next` lists only what it needs and
// holds no listing open between calls.
#include <chrono>
#include <thread>

#include "../folders.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;

// A time lookup that fails this way means the dataset is gone or closed to us.
bool is_missing_or_denied(const nb::python_error& e) {
    return e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_PermissionError);
}

std::vector<manifests::Entry> list_without_gil(const std::string& folder, int& error) {
    std::vector<manifests::Entry> entries;
    error = bridge::without_gil([&] { return manifests::list_folder(folder, entries); });
    return entries;
}

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// The full walk: depth-first, a folder's own listing before its subfolders;
// hidden entries and the inside of a dataset folder are never looked at, and
// folders reached through links never entered. A folder that vanishes or may
// not be listed ends only its own part of the walk.
class FullExplorer {
public:
    explicit FullExplorer(nb::object root_path)
        : root_path_(globals["Path"](root_path)), root_(manifests::fs_bytes(root_path_)) {
        pending_.emplace_back();
    }

    nb::object next() {
        nb::object info_name = globals["ZN_DATASET_INFO_FILE"];
        std::string info = manifests::fs_bytes(info_name);
        while (!pending_.empty()) {
            std::string relative = std::move(pending_.back());
            pending_.pop_back();
            std::string folder = relative.empty() ? root_ : manifests::join(root_, relative);
            int error = 0;
            std::vector<manifests::Entry> entries = list_without_gil(folder, error);
            if (error) {
                if (manifests::is_vanished(error) || manifests::is_unreadable(error))
                    continue;
                manifests::raise_os_error(error, folder);
            }
            std::vector<std::string> subfolders;
            bool is_dataset = false;
            for (const manifests::Entry& entry : entries) {
                if (is_hidden(entry.name))
                    continue;
                if (entry.name == info) {
                    is_dataset = true;
                    break;
                }
                if (manifests::is_real_folder(folder, entry))
                    subfolders.push_back(relative.empty() ? entry.name : manifests::join(relative, entry.name));
            }
            if (is_dataset) {
                if (nb::object pair = dataset_pair(relative); pair.is_valid())
                    return pair;
                continue;
            }
            pending_.insert(pending_.end(), std::make_move_iterator(subfolders.rbegin()),
                            std::make_move_iterator(subfolders.rend()));
        }
        throw nb::stop_iteration();
    }

private:
    // (key, time), or nothing when the dataset vanished or may not be read.
    nb::object dataset_pair(const std::string& relative) const {
        nb::str key = relative.empty() ? nb::str(".") : manifests::fs_text(relative);
        nb::object folder = relative.empty() ? root_path_ : root_path_.attr("joinpath")(key);
        try {
            return nb::make_tuple(key, globals["dataset_get_mod_time"](folder));
        } catch (nb::python_error& e) {
            if (!is_missing_or_denied(e))
                throw;
            return nb::object();
        }
    }

    nb::object root_path_;
    std::string root_;
    // Folders still to walk, relative to the root, the next one last.
    std::vector<std::string> pending_;
};

// The quick pass: the folder holding the newest known dataset, one level
// deep, for new dataset folders beside it (and the newest one again).
class QuickExplorer {
public:
    QuickExplorer(nb::object root_path, nb::object manifest_dict)
        : root_path_(globals["Path"](root_path)), manifest_(std::move(manifest_dict)) {}

    nb::object next() {
        if (!started_ && !start())
            throw nb::stop_iteration();
        while (next_entry_ < entries_.size()) {
            const manifests::Entry& entry = entries_[next_entry_++];
            if (nb::object pair = dataset_pair(entry); pair.is_valid())
                return pair;
        }
        throw nb::stop_iteration();
    }

private:
    // Finds the newest key and lists its folder; false when there is nothing to look at.
    bool start() {
        started_ = true;
        nb::object newest_time;
        for (auto [key, mod_time] : nb::borrow<nb::dict>(manifest_)) {
            int is_newer = newest_time.is_valid() ? PyObject_RichCompareBool(mod_time.ptr(), newest_time.ptr(), Py_GT) : 1;
            if (is_newer < 0)
                throw nb::python_error();
            if (is_newer) {
                newest_key_ = nb::borrow(key);
                newest_time = nb::borrow(mod_time);
            }
        }
        if (!newest_time.is_valid())
            return false;
        folder_ = root_path_.attr("joinpath")(newest_key_).attr("parent");
        int error = 0;
        entries_ = list_without_gil(manifests::fs_bytes(folder_), error);
        if (error && !manifests::is_vanished(error) && !manifests::is_unreadable(error))
            manifests::raise_os_error(error, manifests::fs_bytes(folder_));
        return true;
    }

    // (key, time) for an entry that is a new dataset folder or the newest
    // one; nothing for anything else. Entries outside the root (the newest
    // key being the root itself) have no key and are passed over.
    nb::object dataset_pair(const manifests::Entry& entry) const {
        if (is_hidden(entry.name))
            return nb::object();
        nb::object path = folder_.attr("joinpath")(manifests::fs_text(entry.name));
        if (!bridge::truth(path.attr("is_relative_to")(root_path_)))
            return nb::object();
        nb::object key = nb::str(path.attr("relative_to")(root_path_));
        if (bridge::contains(manifest_, key) && !key.equal(newest_key_))
            return nb::object();
        std::string path_bytes = manifests::fs_bytes(path);
        bool is_folder =
            bridge::without_gil([&] { return oslayer::kind_of(path_bytes) == oslayer::EntryKind::folder; });
        if (!is_folder)
            return nb::object();
        // Anything at the info file's name counts, a link too.
        std::string info_path = manifests::join(path_bytes, manifests::fs_bytes(globals["ZN_DATASET_INFO_FILE"]));
        if (bridge::without_gil([&] { return oslayer::kind_of(info_path) == oslayer::EntryKind::unknown; }))
            return nb::object();
        try {
            return nb::make_tuple(key, globals["dataset_get_mod_time"](path));
        } catch (nb::python_error& e) {
            if (!is_missing_or_denied(e))
                throw;
            return nb::object();
        }
    }

    nb::object root_path_;
    nb::object manifest_;
    bool started_ = false;
    nb::object newest_key_;
    nb::object folder_;
    std::vector<manifests::Entry> entries_;
    size_t next_entry_ = 0;
};

double clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    if (seconds > 0)
        bridge::without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

double rate_interval() { return nb::cast<double>(globals["POLLER_RATE_INTERVAL"]); }

// The state of one poller run.
class Poller {
public:
    Poller(nb::object root_path, nb::object current_manifest, nb::object update_queue, nb::object stop_event)
        : root_path_(std::move(root_path)),
          manifest_(std::move(current_manifest)),
          queue_(std::move(update_queue)),
          stop_event_(std::move(stop_event)),
          next_allowed_(clock_seconds() + rate_interval()) {}

    void run() {
        while (!stopped()) {
            if (!full_pass())
                return;
        }
    }

private:
    bool stopped() const { return !stop_event_.is_none() && bridge::truth(stop_event_.attr("is_set")()); }

    bool enqueue(nb::handle pair) {
        nb::dict update;
        update[pair[0]] = pair[1];
        return bridge::truth(globals["enqueue_updates"](queue_, manifest_, update));
    }

    // At most one dataset per interval, measured from the last pacing point.
    void pace() {
        sleep_seconds(next_allowed_ - clock_seconds());
        next_allowed_ = clock_seconds() + rate_interval();
    }

    // A pass without datasets (a missing root, a tree without any) would
    // otherwise start the next one at once: wait at least one interval.
    void idle() {
        sleep_seconds(std::max(next_allowed_ - clock_seconds(), rate_interval()));
        next_allowed_ = clock_seconds() + rate_interval();
    }

    // False when the stop event ended it.
    bool full_pass() {
        int without_updates = 0;
        bool handed_on = false;
        for (nb::handle pair : globals["dataset_explorer_full"](root_path_)) {
            handed_on = true;
            without_updates = enqueue(pair) ? 0 : without_updates + 1;
            pace();
            if (stopped())
                return false;
            if (without_updates > 5) {
                if (!quick_pass())
                    return false;
                without_updates = 0;
            }
        }
        if (!handed_on)
            idle();
        return true;
    }

    bool quick_pass() {
        for (nb::handle pair : globals["dataset_explorer_quick"](root_path_, manifest_)) {
            enqueue(pair);
            pace();
            if (stopped())
                return false;
        }
        return true;
    }

    nb::object root_path_, manifest_, queue_, stop_event_;
    double next_allowed_;
};

void mountsweep(nb::object root_path, nb::object current_manifest, nb::object update_queue, nb::object stop_event) {
    Poller(std::move(root_path), std::move(current_manifest), std::move(update_queue), std::move(stop_event)).run();
}

nb::object dataset_explorer_full(nb::object root_path) { return nb::cast(FullExplorer(std::move(root_path))); }

nb::object dataset_explorer_quick(nb::object root_path, nb::object manifest_dict) {
    return nb::cast(QuickExplorer(std::move(root_path), std::move(manifest_dict)));
}

void import_names() {
    globals.import_name("pathlib", "Path");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "enqueue_updates");
    globals.import_name("tavelo_sync_agent.sync.manifests.utility", "dataset_get_mod_time");
    globals.import_name("tavelo_sync_agent.sync.manifests.v2.definitions", "ZN_DATASET_INFO_FILE");
}

}  // namespace

BRIDGE_MODULE(mountsweep, m) {
    globals.bind(m);
    import_names();
    m.attr("POLLER_RATE_INTERVAL") = 0.1;

    nb::class_<FullExplorer>(m, "_FullExplorer")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FullExplorer::next);
    nb::class_<QuickExplorer>(m, "_QuickExplorer")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &QuickExplorer::next);

    bridge::def_function(m, "mountsweep", &mountsweep, "root_path"_a, "current_manifest"_a, "update_queue"_a,
                         "stop_event"_a = nb::none());
    bridge::def_function(m, "dataset_explorer_full", &dataset_explorer_full, "root_path"_a);
    bridge::def_function(m, "dataset_explorer_quick", &dataset_explorer_quick, "root_path"_a, "manifest_dict"_a);
}
