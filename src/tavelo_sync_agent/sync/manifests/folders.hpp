// Folder listings and watcher start-up shared by the discovery modules.
// Header-only, so that each module stays one translation unit and none links
// against another.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"

namespace manifests {

namespace nb = nanobind;
using namespace nb::literals;

// A path's bytes, as os.fsencode gives them.
inline std::string fs_bytes(nb::handle path) {
    nb::object encoded = nb::module_::import_("os").attr("fsencode")(path);
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// Text of file-system bytes, as os.fsdecode gives it: bytes that are no valid
// UTF-8 become surrogate escapes, never an error.
inline nb::str fs_text(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

inline std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// The entries of a folder in the order the system lists them ("." and ".."
// left out). Returns 0, or the errno of opening the folder. Touches no
// Python object, so it runs without the GIL.
inline int list_folder(const std::string& folder, std::vector<Entry>& entries) {
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return errno;
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back({std::string(name), entry->d_type});
    }
    closedir(listing);
    return 0;
}

// A folder itself, not a link to one.
inline bool is_real_folder(const std::string& folder, const Entry& entry) {
    if (entry.type != DT_UNKNOWN)
        return entry.type == DT_DIR;
    struct stat status;
    return lstat(join(folder, entry.name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether the path exists, links followed. Any failure of the status query
// means no: a dangling link or a loop, and a folder closed to us, whose entry
// a recursive glob passes over as well.
inline bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The OSError that os functions raise for `error` on `path`.
[[noreturn]] inline void raise_os_error(int error, const std::string& path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_text(path).ptr());
    throw nb::python_error();
}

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

// A started observer watching the root recursively with the handler. An
// OSError there (the system's watch limit) leaves nothing running and passes
// as an OSError with the same errno that names the source root.
inline nb::object start_observer(nb::handle observer_class, nb::handle handler, nb::handle root_path) {
    nb::object observer = observer_class();
    try {
        observer.attr("schedule")(handler, nb::str(root_path), "recursive"_a = true);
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
