// The layer on POSIX systems (Linux first: the file copy uses its kernel copy).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "detail.hpp"
#include "oslayer.hpp"

namespace oslayer {

namespace {

// A file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting what close reports (a late write error on some
    // file systems).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

Descriptor open_file(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return Descriptor(fd);
    }
}

// A new file of our own beside `target`: created exclusively, so neither a
// file nor a link that stands at the name is ever opened. Removed again
// unless it was renamed into place.
class NewFile {
public:
    NewFile(std::string_view target, std::string_view suffix, mode_t mode)
        : path_(unguessable_name(target, suffix)),
          fd_(open_file(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode)), owned_(bool(fd_)) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (owned_)
            ::unlink(path_.c_str());
    }
    bool created() const { return owned_; }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    int close() { return fd_.close(); }
    Failure rename_onto(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return {errno, path_, target};
        owned_ = false;
        return {};
    }

private:
    std::string path_;
    Descriptor fd_;
    bool owned_;
};

Failure failure(const std::string& path) { return {errno, path}; }

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t done = ::write(fd, content.data(), content.size());
        if (done >= 0)
            content.remove_prefix(static_cast<std::size_t>(done));
        else if (errno != EINTR)
            return false;
    }
    return true;
}

// copy_file_range where the kernel and file systems allow it, else sendfile,
// each moving the bytes without passing them through user space.
bool copy_bytes(int from, int to, off_t size) {
    off_t left = size;
    bool range_works = true;
    while (left > 0) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(left, off_t{1} << 30));
        ssize_t moved = -1;
        if (range_works) {
            moved = ::copy_file_range(from, nullptr, to, nullptr, chunk, 0);
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                range_works = false;
                continue;
            }
        } else {
            moved = ::sendfile(to, from, nullptr, chunk);
        }
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (moved == 0)  // the source shrank while being copied
            break;
        left -= moved;
    }
    return true;
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode))
        return EntryKind::file;
    if (S_ISDIR(mode))
        return EntryKind::folder;
    return S_ISLNK(mode) ? EntryKind::link : EntryKind::other;
}

EntryKind kind_of_type(unsigned char type) {
    switch (type) {
    case DT_UNKNOWN: return EntryKind::unknown;
    case DT_REG: return EntryKind::file;
    case DT_DIR: return EntryKind::folder;
    case DT_LNK: return EntryKind::link;
    default: return EntryKind::other;
    }
}

}  // namespace

int detail::create_folder(const std::string& folder) { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : errno; }

// pathconf's answers, where -1 (no limit, or no answer) counts as no limit;
// its PATH_MAX counts the terminating null.
detail::NameLimits detail::name_limits(const std::string& folder) {
    constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
    long name = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    long path = ::pathconf(folder.c_str(), _PC_PATH_MAX);
    return {name > 0 ? static_cast<std::size_t>(name) : unlimited,
            path > 1 ? static_cast<std::size_t>(path - 1) : unlimited};
}

std::size_t detail::name_length(std::string_view name) { return name.size(); }

std::size_t detail::path_length(const std::string& path) { return path.size(); }

StackBounds current_thread_stack() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return {};
    void* base = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    if (failed)
        return {};
    return {static_cast<char*>(base), static_cast<char*>(base) + size};
}

long long current_process_id() { return ::getpid(); }

bool process_alive(long long process_id) {
    if (process_id <= 0 || process_id != static_cast<pid_t>(process_id))
        return false;
    return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

std::filesystem::path native_path(std::string_view host_path) { return std::filesystem::path(host_path); }

std::string host_path(const std::filesystem::path& path) { return path.native(); }

int status_error(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

Failure read_file(const std::string& file, std::string& content) {
    Descriptor fd = open_file(file, O_RDONLY);
    if (!fd)
        return failure(file);
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))
        return {EISDIR, file};
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0)
            content.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0)
            return {};
        else if (errno != EINTR)
            return failure(file);
    }
}

Failure remove_file(const std::string& file) { return ::unlink(file.c_str()) == 0 ? Failure{} : failure(file); }

// Created with 0666 so that the umask decides, as for any file the host writes.
Failure replace_file(const std::string& target, std::string_view content) {
    NewFile file(target, ".tmp", 0666);
    if (!file.created())
        return failure(file.path());
    if (!write_all(file.fd(), content))
        return failure(file.path());
    if (::fsync(file.fd()) != 0 && errno != EINVAL)
        return failure(file.path());
    if (file.close() != 0 && errno != EINTR)
        return failure(file.path());
    return file.rename_onto(target);
}

Failure copy_into_place(const std::string& source, const std::string& folder, const std::string& target) {
    Descriptor from = open_file(source, O_RDONLY);
    if (!from)
        return failure(source);
    struct stat info {};
    if (::fstat(from.get(), &info) != 0)
        return failure(source);
    NewFile copy(folder + "/.tavelo-copy", "", 0600);
    if (!copy.created())
        return failure(folder);
    if (!copy_bytes(from.get(), copy.fd(), info.st_size))
        return failure(copy.path());
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(copy.fd(), info.st_mode & 07777) != 0 || ::futimens(copy.fd(), times) != 0)
        return failure(copy.path());
    if (copy.close() != 0)
        return failure(copy.path());
    if (Failure renamed = copy.rename_onto(target))
        return {renamed.error_number, target};
    return {};
}

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int list_folder(const std::string& folder, std::vector<Entry>& entries) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return errno;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back({std::string(name), kind_of_type(entry->d_type)});
    }
    ::closedir(listing);
    return 0;
}

EntryKind kind_of(const std::string& path, bool follow_links) {
    struct stat info {};
    int done = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return done == 0 ? kind_of_mode(info.st_mode) : EntryKind::unknown;
}

}  // namespace oslayer
