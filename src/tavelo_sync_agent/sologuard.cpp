// The single-instance lock: a state file that holds the process id of the
// agent process that claimed it last. Only that process keeps running its
// sync loop; a check that cannot be answered lets the process go on.
//
// The file work is plain POSIX, but every failure reaches Python as the
// OSError an `os` function would raise (errno, message and file name set), and
// the module's own calls go through its globals, so a host that replaces
// STATE_FILE, get_state_file or write_pid on the module moves the lock.
#include "bridge.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <source_location>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

// ---- Paths and errors, as the `os` functions treat them

// os.fsencode: the path's bytes as the file system takes them.
std::string fs_path(nb::handle path) {
    nb::bytes encoded = nb::cast<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
    std::string file(encoded.c_str(), encoded.size());
    if (file.find('\0') != std::string::npos)
        bridge::raise(PyExc_ValueError, "embedded null byte");
    return file;
}

// os.fsdecode, for the file name an OSError reports.
nb::object fs_name(const std::string& file) {
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
    if (!name.is_valid())
        throw nb::python_error();
    return name;
}

// OSError(errno, strerror, filename[, None, filename2]) is built as Python
// builds it, so the errno picks the subclass (FileNotFoundError, ...).
[[noreturn]] void raise_os_error(int code, const std::string& file) {
    bridge::raise(PyExc_OSError, code, std::strerror(code), fs_name(file));
}
[[noreturn]] void raise_os_error(int code, const std::string& file, const std::string& other) {
    bridge::raise(PyExc_OSError, code, std::strerror(code), fs_name(file), nb::none(), fs_name(other));
}

// A system call interrupted by a signal is retried, as Python does, unless the
// signal's handler raised.
void check_interrupt() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// The folder part, as pathlib's `parent`: "." for a bare name, "/" for the root.
std::string parent_of(std::string_view file) {
    while (file.size() > 1 && file.back() == '/')
        file.remove_suffix(1);
    std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    std::string_view folder = file.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    return folder.empty() ? "/" : std::string(folder);
}

bool is_directory(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Path.mkdir(parents=True, exist_ok=True): missing parents are made first; a
// failure is accepted when a folder stands there all the same (another
// process made it, or it existed).
void make_folder(const std::string& folder, bool parents = true) {
    if (::mkdir(folder.c_str(), 0777) == 0)
        return;
    int code = errno;
    if (code == ENOENT && parents) {
        std::string parent = parent_of(folder);
        if (parent == folder)
            raise_os_error(code, folder);
        make_folder(parent);
        make_folder(folder, false);
        return;
    }
    if (code == ENOENT || !is_directory(folder))
        raise_os_error(code, folder);
}

// Path.exists(): a missing file, or a path through something that is not a
// folder, is absent; any other failure of stat is raised.
bool file_exists(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0)
        return true;
    int code = errno;
    if (code == ENOENT || code == ENOTDIR || code == EBADF || code == ELOOP)
        return false;
    raise_os_error(code, file);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting what close reports (a late write error on some
    // file systems).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

FileDescriptor open_file(const std::string& file, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::open(file.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return FileDescriptor(fd);
        if (errno != EINTR)
            raise_os_error(errno, file);
        check_interrupt();
    }
}

// The whole content, as Path.read_text reads it before decoding.
std::string read_file(const std::string& file) {
    FileDescriptor fd = open_file(file, O_RDONLY);
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))
        raise_os_error(EISDIR, file);
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return content;
        } else if (errno == EINTR) {
            check_interrupt();
        } else {
            raise_os_error(errno, file);
        }
    }
}

// A file beside the target, written in full and then renamed over it, so a
// reader sees the old content or the new one, never a mix or an empty file.
// The name is unique to the process (and to the call), so processes that
// write at once never share one. Removed again unless the rename happened.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::string& target)
        : target_(target), path_(temporary_name(target)),
          fd_(open_file(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666)) {}
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() {
        if (!placed_)
            ::unlink(path_.c_str());
    }

    void write_all(std::string_view content) {
        while (!content.empty()) {
            ssize_t done = ::write(fd_.get(), content.data(), content.size());
            if (done >= 0)
                content.remove_prefix(static_cast<std::size_t>(done));
            else if (errno == EINTR)
                check_interrupt();
            else
                raise_os_error(errno, path_);
        }
    }

    // Synced before the rename: after a crash of the machine the target holds
    // the old id or the new one, not an empty file.
    void replace_target() {
        if (::fsync(fd_.get()) != 0 && errno != EINVAL)
            raise_os_error(errno, path_);
        if (fd_.close() != 0 && errno != EINTR)
            raise_os_error(errno, path_);
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            raise_os_error(errno, path_, target_);
        placed_ = true;
    }

private:
    static std::string temporary_name(const std::string& target) {
        static std::atomic<unsigned> calls{0};
        return target + "." + std::to_string(::getpid()) + "-" + std::to_string(calls++) + ".tmp";
    }

    std::string target_;
    std::string path_;
    FileDescriptor fd_;
    bool placed_ = false;
};

// Path.unlink(missing_ok=True).
void remove_if_present(const std::string& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        raise_os_error(errno, file);
}

// ---- Content

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `int(text.strip()) == os.getpid()`. Plain digits between ASCII white space,
// what write_pid leaves, are read here; anything else goes to Python's own
// decoding and int(), so signs, underscores, other digits and the errors for
// bad content (ValueError, UnicodeDecodeError) are exactly Python's.
bool holds_current_pid(const std::string& content) {
    std::string_view text = content;
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    bool plain = !text.empty() && text.size() <= 18 &&
                 text.find_first_not_of("0123456789") == std::string_view::npos;
    if (plain) {
        long long value = 0;
        for (char digit : text)
            value = value * 10 + (digit - '0');
        return value == static_cast<long long>(::getpid());
    }
    nb::object encoding = nb::module_::import_("locale").attr("getpreferredencoding")(false);
    nb::object decoded = nb::bytes(content.data(), content.size()).attr("decode")(encoding);
    nb::object number = nb::module_::import_("builtins").attr("int")(decoded.attr("strip")());
    return number.equal(nb::int_(::getpid()));
}

// ---- The module's operations

nb::object get_state_file() {
    nb::object state_file = globals["STATE_FILE"];
    make_folder(parent_of(fs_path(state_file)));
    return state_file;
}

void write_pid() {
    nb::object state_file = globals["get_state_file"]();
    ReplacementFile replacement(fs_path(state_file));
    replacement.write_all(std::to_string(::getpid()));
    replacement.replace_target();
}

bool check_state_file() {
    nb::object state_file = globals["get_state_file"]();
    std::string file = fs_path(state_file);
    if (!file_exists(file)) {
        globals["write_pid"]();
        return true;
    }
    return holds_current_pid(read_file(file));
}

// An error raised here in C++ (an OSError, int()'s ValueError) has no
// traceback, and a warning logged with it would show none. A Python function
// that caught it would have its own frame on it: this adds that entry, on top
// of whatever frames the error already carries.
void add_traceback_entry(const bridge::CaughtError& error, const char* function,
                         std::source_location where = std::source_location::current()) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty("sologuard.cpp", function, static_cast<int>(where.line()))));
    if (!code.is_valid())
        throw nb::python_error();
    nb::object frame = nb::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals.dict().ptr(), nullptr)));
    if (!frame.is_valid())
        throw nb::python_error();
    error.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    // Taking the error back stores the longer traceback on the exception
    // itself; should adding the entry fail, that failure is what is taken
    // back and dropped, and the error stays as it was.
    nb::python_error taken_back;
}

// Fail-open: only a readable foreign id stops this process.
bool should_continue_running() {
    try {
        return check_state_file();
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        add_traceback_entry(e, "should_continue_running");
        bridge::Handling handling(e);
        logger.warning("Failed to check sologuard, continuing anyway", "exc_info"_a = true);
        return true;
    }
}

// Removes the file only for its owner, so a displaced process never removes
// the claim of the process that displaced it.
void clear_pid_file() {
    try {
        nb::object state_file = globals["get_state_file"]();
        std::string file = fs_path(state_file);
        if (file_exists(file) && holds_current_pid(read_file(file)))
            remove_if_present(file);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError))
            throw;
    }
}

}  // namespace

BRIDGE_MODULE(sologuard, m) {
    globals.bind(m);
    logger.bind("tavelo_sync_agent.sologuard");
    // Asked once, at load; a failing lookup fails the import.
    nb::object service_dir = globals.import_name("tavelo_client.settings.folders", "get_service_dir")();
    globals.set("STATE_FILE", service_dir / nb::str("sync_agent.pid"));

    nb::object path = nb::module_::import_("pathlib").attr("Path"), none = nb::none();
    bridge::def_function(m, "get_state_file", &get_state_file, bridge::returns(path));
    bridge::def_function(m, "write_pid", &write_pid, bridge::returns(none));
    bridge::def_function(m, "should_continue_running", &should_continue_running,
                         bridge::returns(bridge::builtin("bool")));
    bridge::def_function(m, "clear_pid_file", &clear_pid_file, bridge::returns(none));
}
