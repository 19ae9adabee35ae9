// The layer on Windows: the wide (UTF-16) API, reached with absolute
// `\\?\` paths so that no path is cut at 260 characters.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "detail.hpp"
#include "oslayer.hpp"

namespace oslayer {

namespace {

// The errno the host gives a Windows error (its OSError does the same).
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    default:
        return EINVAL;
    }
}

int last_errno() { return errno_of(::GetLastError()); }
Failure failure(const std::string& path) { return {last_errno(), path}; }

// The host's bytes as the wide API's text, and back.
std::wstring utf16_of(std::string_view bytes) {
    std::u16string text = detail::utf16_of(bytes);
    return std::wstring(text.begin(), text.end());
}
std::string bytes_of(std::wstring_view text) {
    return detail::host_bytes_of(std::u16string(text.begin(), text.end()));
}

// The absolute, `\\?\`-prefixed form of a host path: separators and "." and
// ".." resolved first, as the prefix turns that resolution off.
std::wstring wide(std::string_view host) {
    std::wstring path = utf16_of(host);
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\"))
        return path;
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    full.resize(::GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    // Hands the handle over; it is no longer closed here.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    bool close() {
        HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        return handle == INVALID_HANDLE_VALUE || handle == nullptr || ::CloseHandle(handle);
    }

private:
    HANDLE handle_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle open_existing(const std::string& path, DWORD access, DWORD flags) {
    return Handle(::CreateFileW(wide(path).c_str(), access, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
}

// A reparse point that names another file or folder: a symbolic link or a
// junction. Others (cloud placeholders, deduplicated files) hold their own data.
EntryKind kind_of_attributes(DWORD attributes, DWORD reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag))
        return EntryKind::link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::file;
}

// A new file of our own beside `target`, created exclusively (CREATE_NEW never
// opens what stands at the name, a link included). Removed again unless it
// was moved into place.
class NewFile {
public:
    explicit NewFile(std::string_view target)
        : path_(unguessable_name(target, ".tmp")),
          handle_(::CreateFileW(wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr)),
          owned_(bool(handle_)) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        handle_.close();
        if (owned_)
            ::DeleteFileW(wide(path_).c_str());
    }
    bool created() const { return owned_; }
    HANDLE get() const { return handle_.get(); }
    const std::string& path() const { return path_; }
    bool close() { return handle_.close(); }
    Failure move_onto(const std::string& target) {
        if (!::MoveFileExW(wide(path_).c_str(), wide(target).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {last_errno(), path_, target};
        owned_ = false;
        return {};
    }

private:
    std::string path_;
    Handle handle_;
    bool owned_;
};

bool write_all(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30)), done = 0;
        if (!::WriteFile(file, content.data(), chunk, &done, nullptr))
            return false;
        content.remove_prefix(done);
    }
    return true;
}

}  // namespace

int detail::create_folder(const std::string& folder) {
    return ::CreateDirectoryW(wide(folder).c_str(), nullptr) ? 0 : last_errno();
}

// The volume's own limit of a name (255 on NTFS and FAT with long names), and
// the wide API's limit of an absolute `\\?\` path.
detail::NameLimits detail::name_limits(const std::string& folder) {
    constexpr std::size_t longest_wide_path = 32767 - 1;
    std::wstring path = wide(folder);
    std::wstring volume(path.size() + 2, L'\0');
    DWORD name = 255;
    if (::GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        ::GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, &name, nullptr, nullptr, 0);
    return {name, longest_wide_path};
}

std::size_t detail::name_length(std::string_view name) { return utf16_of(name).size(); }

std::size_t detail::path_length(const std::string& path) { return wide(path).size(); }

StackBounds current_thread_stack() {
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return {reinterpret_cast<char*>(low), reinterpret_cast<char*>(high)};
}

long long current_process_id() { return ::GetCurrentProcessId(); }

bool process_alive(long long process_id) {
    if (process_id <= 0 || process_id > 0xFFFFFFFF)
        return false;
    Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process_id)));
    if (!process)
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::filesystem::path native_path(std::string_view host_path) { return std::filesystem::path(utf16_of(host_path)); }

std::string host_path(const std::filesystem::path& path) { return bytes_of(path.native()); }

int status_error(const std::string& path) {
    Handle found = open_existing(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    return found ? 0 : last_errno();
}

Failure remove_file(const std::string& file) {
    return ::DeleteFileW(wide(file).c_str()) ? Failure{} : failure(file);
}

Failure remove_folder(const std::string& folder) {
    return ::RemoveDirectoryW(wide(folder).c_str()) ? Failure{} : failure(folder);
}

Failure replace_file(const std::string& target, std::string_view content) {
    NewFile file(target);
    if (!file.created())
        return failure(file.path());
    if (!write_all(file.get(), content) || !::FlushFileBuffers(file.get()) || !file.close())
        return failure(file.path());
    return file.move_onto(target);
}

// CopyFileExW keeps the modification time and the attributes (the read-only
// bit is what Windows has of the permission bits); the copy never replaces
// what stands at its own new name.
Failure copy_into_place(const std::string& source, const std::string& folder, const std::string& target) {
    std::string copy = unguessable_name(folder + "\\.tavelo-copy", "");
    if (!::CopyFileExW(wide(source).c_str(), wide(copy).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS))
        return failure(source);
    if (!::MoveFileExW(wide(copy).c_str(), wide(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Failure moved = failure(target);
        ::DeleteFileW(wide(copy).c_str());
        return moved;
    }
    return {};
}

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
    return ::_wfopen(path.c_str(), utf16_of(mode).c_str());
}

int list_folder(const std::string& folder, std::vector<Entry>& entries) {
    std::wstring pattern = wide(folder);
    pattern += pattern.ends_with(L'\\') ? L"*" : L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE listing = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : last_errno();
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries.push_back({bytes_of(name), kind_of_attributes(found.dwFileAttributes, found.dwReserved0)});
    } while (::FindNextFileW(listing, &found));
    ::FindClose(listing);
    return 0;
}

EntryKind kind_of(const std::string& path, bool follow_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle handle = open_existing(path, FILE_READ_ATTRIBUTES, flags);
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!handle || !::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info))
        return EntryKind::unknown;
    return kind_of_attributes(info.FileAttributes, info.ReparseTag);
}

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// What the open handle is, when it is not a regular disk file: any reparse
// point counts as a link here (read through the reparse point itself, a
// placeholder's or a link's bytes are not the file's content).
Refusal refusal_of(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK)
        return Refusal::special;
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
        return Refusal::special;
    if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Refusal::link;
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Refusal::folder;
    return Refusal::none;
}

int errno_of(Refusal refusal) {
    switch (refusal) {
    case Refusal::link: return ELOOP;
    case Refusal::folder: return EISDIR;
    default: return EINVAL;
    }
}

}  // namespace

// Renaming, replacing or deleting a file takes delete access, which a name
// kept does not share: its path keeps naming it while held. A folder on the
// way cannot be renamed either while a file in it is open. Backup semantics
// let a folder open, to be told apart and refused.
PinnedFile::PinnedFile(const std::string& path, bool keep_name) : path_(path), keep_name_(keep_name) {
    DWORD sharing = keep_name ? FILE_SHARE_READ | FILE_SHARE_WRITE : share_all;
    Handle handle(::CreateFileW(wide(path).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
        failure_ = oslayer::failure(path);
        return;
    }
    refusal_ = refusal_of(handle.get());
    if (refusal_ != Refusal::none) {
        failure_ = {errno_of(refusal_), path};
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle.release());
}

PinnedFile::~PinnedFile() {
    if (handle_ != invalid_handle)
        ::CloseHandle(handle_of(handle_));
}

Failure PinnedFile::size(long long& bytes) const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(handle_), &size))
        return oslayer::failure(path_);
    bytes = size.QuadPart;
    return {};
}

Failure PinnedFile::read_start(std::size_t limit, std::string& content) const {
    content.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(got);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(got) >> 32);
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(limit - got, 1u << 30)), done = 0;
        if (!::ReadFile(handle_of(handle_), content.data() + got, chunk, &done, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            content.clear();
            return oslayer::failure(path_);
        }
        if (done == 0)
            break;
        got += done;
    }
    content.resize(got);
    return {};
}

std::string PinnedFile::reopen_path() const { return keep_name_ ? path_ : std::string(); }

// With its name kept, the path names the held file for as long as it is
// held, so the system's copy (time and attributes kept) copies that file.
Failure PinnedFile::copy_to(const std::string& target) const {
    if (!keep_name_)
        return {EINVAL, target};
    if (!::CopyFileExW(wide(path_).c_str(), wide(target).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS))
        return oslayer::failure(target);
    return {};
}

}  // namespace oslayer
