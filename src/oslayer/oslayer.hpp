// The few operating-system services the modules need, declared once. One
// implementation per family of systems lives beside this header (posix.cpp,
// win32.cpp); nothing else in the modules includes a system header.
//
// Paths cross as the host's own bytes (os.fsencode): raw bytes on POSIX,
// UTF-8 on Windows, where lone surrogates are carried as three-byte sequences
// (the host's "surrogatepass"). The Windows side turns them into UTF-16 for
// the wide API, absolute and `\\?\`-prefixed so that deep trees pass the
// 260-character limit.
//
// Failures are reported as errno values on every system (Windows errors are
// mapped as the host maps them), so callers test and raise them one way.
// Nothing here touches a Python object: every call may run without the GIL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace oslayer {

// A failed call: the errno value and the path(s) it concerns.
struct Failure {
    int error_number = 0;
    std::string path;
    std::string other_path;  // the target of a failed rename, else empty
    explicit operator bool() const { return error_number != 0; }
};

// ---- threads and processes

// The current thread's stack, lowest and highest address; both null when the
// system does not tell.
struct StackBounds {
    char* low = nullptr;
    char* high = nullptr;
};
StackBounds current_thread_stack();

long long current_process_id();
// Whether a process with this id exists now (one owned by another user too).
bool process_alive(long long process_id);

// ---- paths

// This system's own separator of path components, as the host's os.sep.
#ifdef _WIN32
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

// A path as the standard library takes it on this system, and back.
std::filesystem::path native_path(std::string_view host_path);
std::string host_path(const std::filesystem::path& path);

// The folder part of a path, as pathlib's `parent`: "." for a bare name, the
// root for the root. Either separator counts on Windows.
std::string parent_folder(std::string_view path);

// A name in `folder`, for files this layer creates next to a target: the
// target's name, a part no other process can guess, and `suffix`.
std::string unguessable_name(std::string_view target, std::string_view suffix);

// ENAMETOOLONG, naming the path, when one of its names or the whole path is
// longer than the file system under its nearest existing folder takes; else
// no failure. Looked at before anything is made, where a failure half-way
// would leave part of the work behind.
Failure check_name_lengths(const std::string& path);

// ---- files and folders

// 0 when something is at the path (links followed), else the errno of the
// status query (ENOENT for nothing there).
int status_error(const std::string& path);

// Path.mkdir(parents=True, exist_ok=True). The failure names the folder that
// could not be made.
Failure make_folders(const std::string& folder);

// Removes a file; a missing one is a failure with ENOENT.
Failure remove_file(const std::string& file);

// Removes an empty folder.
Failure remove_folder(const std::string& folder);

// Writes `content` to a new file beside `target`, created exclusively under a
// name no other process can guess (never through a link planted there),
// flushed to the disk, then renamed over `target` in one step: a reader sees
// the old content or the new one, and after a crash of the machine never an
// empty file. The new file is removed again when a step fails.
Failure replace_file(const std::string& target, std::string_view content);

// Copies `source` to a new file in `folder` with the source's modification
// time and permission bits, then renames it over `target`. On failure nothing
// is left behind and `target` is as it was.
Failure copy_into_place(const std::string& source, const std::string& folder, const std::string& target);

// Opens a C stream on a path (for text mode, which only the C library knows).
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

// ---- a regular file held open

// What stood at a path in place of a regular file, when a pinned open refused it.
enum class Refusal { none, link, folder, special };

// The regular file at a path, opened for reading and held: never through a
// final link (a symbolic link; on Windows any reparse point), and without
// blocking, so that a pipe, a device or a socket in its place is refused at
// once instead of read. Whatever happens to the path meanwhile (a rename, a
// link put in its place), everything read through it is that one file's.
class PinnedFile {
public:
    // Opens the file; on failure the object holds nothing, and `failure()`
    // says why: ELOOP for a link, EISDIR for a folder, EINVAL for anything
    // else that is not a regular file, or the error of the open itself.
    // `keep_name`: on Windows the name is held too (the file is opened
    // without sharing delete access), so nobody can rename, replace or delete
    // it while held and the path keeps naming it, which reopen_path relies
    // on; writers are not kept out. Elsewhere a held file never holds its name.
    explicit PinnedFile(const std::string& path, bool keep_name = true);
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;
    ~PinnedFile();

    explicit operator bool() const { return handle_ != invalid_handle; }
    const Failure& failure() const { return failure_; }
    Refusal refusal() const { return refusal_; }

    // The file's size in bytes now.
    Failure size(long long& bytes) const;

    // Up to `limit` bytes from the file's start.
    Failure read_start(std::size_t limit, std::string& content) const;

    // A path that any program of this process opens as exactly this file, as
    // long as it is held; empty when the system offers none. Linux: the
    // descriptor's entry in /proc (when /proc is there and leads to this
    // file); Windows: the path itself, when its name is kept.
    std::string reopen_path() const;

    // Copies the file's bytes, modification time and permission bits into a
    // new file at `target` (never one that exists, nor through a link).
    Failure copy_to(const std::string& target) const;

private:
    static constexpr std::intptr_t invalid_handle = -1;
    std::intptr_t handle_ = invalid_handle;  // a descriptor, or a Windows HANDLE
    std::string path_;
    bool keep_name_ = true;  // heeded on Windows only
    Failure failure_;
    Refusal refusal_ = Refusal::none;
};

// ---- folder listings

enum class EntryKind { unknown, file, folder, link, other };

struct Entry {
    std::string name;
    EntryKind kind;  // unknown when the listing does not say
};

// The entries of a folder in the order the system lists them, "." and ".."
// left out, each with its kind where the listing gives it without a status
// query of its own (a Windows reparse point counts as a link). Returns 0 or
// the errno of opening the folder.
int list_folder(const std::string& folder, std::vector<Entry>& entries);

// The kind of what is at the path: of the link itself when it is one, unless
// links are followed. Unknown when the status query fails.
EntryKind kind_of(const std::string& path, bool follow_links = false);

}  // namespace oslayer
