// The single-instance lock: a state file that holds the process id of the
// agent process that claimed it last. Only that process keeps running its
// sync loop; a check that cannot be answered lets the process go on.
//
// The file work goes through the OS layer, and every failure reaches Python as
// the OSError an `os` function would raise (errno, message and file name set);
// the module's own calls go through its globals, so a host that replaces
// STATE_FILE, get_state_file or write_pid on the module moves the lock.
#include "bridge.hpp"

#include <cerrno>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "os_error.hpp"
#include "oslayer.hpp"
#include "regular_file.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

// ---- The state file, through the OS layer; failures raise as `os` does.
// Every system call runs without the GIL: a slow file system stalls only the
// caller, never the process.

// The most a state file holds: a process id, with some white space around.
constexpr std::size_t most_content = 64;

// Path.exists(): a missing file, or a path through something that is not a
// folder, is absent; any other failure of the status query is raised.
bool file_exists(const std::string& file) {
    int error = bridge::without_gil([&] { return oslayer::status_error(file); });
    if (error == 0)
        return true;
    if (error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP)
        return false;
    bridge::raise_os_error(error, file);
}

// The content of the state file as it stands: a regular file, never what a
// link there leads to, nor a pipe or device (which could block or never end).
// More than a process id and its white space is not a state file this agent
// wrote: a ValueError, as content that is no number. Its name is left free,
// so that another agent's claim is never kept out by a read.
std::string read_state_file(const std::string& file) {
    std::unique_ptr<oslayer::PinnedFile> held = regular_file::open(file, false);
    if (!*held)
        regular_file::raise_failure(*held);
    std::string content;
    oslayer::Failure failure =
        bridge::without_gil([&] { return held->read_start(most_content + 1, content); });
    if (failure)
        bridge::raise_os_error(failure);
    if (content.size() > most_content)
        bridge::raise(PyExc_ValueError, "The state file holds more than a process id");
    return content;
}

// Path.unlink(missing_ok=True).
void remove_if_present(const std::string& file) {
    oslayer::Failure failure = bridge::without_gil([&] { return oslayer::remove_file(file); });
    if (failure && failure.error_number != ENOENT)
        bridge::raise_os_error(failure);
}

long long current_pid() { return oslayer::current_process_id(); }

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
        return value == current_pid();
    }
    nb::object encoding = nb::module_::import_("locale").attr("getpreferredencoding")(false);
    nb::object decoded = nb::bytes(content.data(), content.size()).attr("decode")(encoding);
    nb::object number = nb::module_::import_("builtins").attr("int")(decoded.attr("strip")());
    return number.equal(nb::int_(current_pid()));
}

// ---- The module's operations

nb::object get_state_file() {
    nb::object state_file = globals["STATE_FILE"];
    std::string folder = oslayer::parent_folder(bridge::fs_bytes(state_file));
    if (oslayer::Failure failure = bridge::without_gil([&] { return oslayer::make_folders(folder); }))
        bridge::raise_os_error(failure);
    return state_file;
}

// Written beside the file and renamed over it, so a reader sees the old id or
// the new one, never a mix or an empty file, not even after a crash of the
// machine. The new file is made exclusively under a name no other process can
// guess, so a link planted beside the state file is never written through.
void write_pid() {
    nb::object state_file = globals["get_state_file"]();
    std::string file = bridge::fs_bytes(state_file), content = std::to_string(current_pid());
    if (oslayer::Failure failure = bridge::without_gil([&] { return oslayer::replace_file(file, content); }))
        bridge::raise_os_error(failure);
}

bool check_state_file() {
    nb::object state_file = globals["get_state_file"]();
    std::string file = bridge::fs_bytes(state_file);
    if (!file_exists(file)) {
        globals["write_pid"]();
        return true;
    }
    return holds_current_pid(read_state_file(file));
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
        std::string file = bridge::fs_bytes(state_file);
        if (file_exists(file) && holds_current_pid(read_state_file(file)))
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
