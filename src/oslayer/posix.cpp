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
#include <string>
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
    // Hands the descriptor over; it is no longer closed here.
    int release() { return std::exchange(fd_, -1); }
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
        : NewFile(unguessable_name(target, suffix), mode) {}
    NewFile(std::string path, mode_t mode)
        : path_(std::move(path)), fd_(open_file(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode)),
          owned_(bool(fd_)) {}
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
    // Kept where it was made.
    void keep() { owned_ = false; }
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

// The bytes, permission bits and modification time of an open file, into a
// new file of ours; the new file is closed, ready to be renamed into place.
Failure copy_contents(int from, const std::string& source, NewFile& copy) {
    struct stat info {};
    if (::fstat(from, &info) != 0)
        return failure(source);
    if (!copy_bytes(from, copy.fd(), info.st_size))
        return failure(copy.path());
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(copy.fd(), info.st_mode & 07777) != 0 || ::futimens(copy.fd(), times) != 0)
        return failure(copy.path());
    if (copy.close() != 0)
        return failure(copy.path());
    return {};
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

Failure remove_file(const std::string& file) { return ::unlink(file.c_str()) == 0 ? Failure{} : failure(file); }

Failure remove_folder(const std::string& folder) { return ::rmdir(folder.c_str()) == 0 ? Failure{} : failure(folder); }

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
    NewFile copy(folder + "/.tavelo-copy", "", 0600);
    if (!copy.created())
        return failure(folder);
    if (Failure copied = copy_contents(from.get(), source, copy))
        return copied;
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

// O_NONBLOCK: opening a pipe without a writer, or a device, must not wait.
// A socket refuses the open itself (ENXIO); everything else is told by fstat.
PinnedFile::PinnedFile(const std::string& path, bool keep_name) : path_(path), keep_name_(keep_name) {
    Descriptor fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (errno == ELOOP)
            refusal_ = Refusal::link;
        else if (errno == ENXIO)
            refusal_ = Refusal::special;
        failure_ = {refusal_ == Refusal::special ? EINVAL : errno, path};
        return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        failure_ = oslayer::failure(path);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        refusal_ = S_ISDIR(info.st_mode) ? Refusal::folder : Refusal::special;
        failure_ = {refusal_ == Refusal::folder ? EISDIR : EINVAL, path};
        return;
    }
    handle_ = fd.release();
}

PinnedFile::~PinnedFile() {
    if (handle_ != invalid_handle)
        ::close(static_cast<int>(handle_));
}

Failure PinnedFile::size(long long& bytes) const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0)
        return oslayer::failure(path_);
    bytes = info.st_size;
    return {};
}

Failure PinnedFile::read_start(std::size_t limit, std::string& content) const {
    content.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        ssize_t done = ::pread(static_cast<int>(handle_), content.data() + got, limit - got, static_cast<off_t>(got));
        if (done == 0)
            break;
        if (done < 0) {
            if (errno == EINTR)
                continue;
            content.clear();
            return oslayer::failure(path_);
        }
        got += static_cast<std::size_t>(done);
    }
    content.resize(got);
    return {};
}

// Opening /proc/self/fd/N opens the file the descriptor holds, not whatever
// its name leads to now. Checked against the descriptor itself, as /proc may
// be missing or something else may be mounted there. Other systems' /dev/fd
// entries duplicate the descriptor (a shared file position): none of those.
std::string PinnedFile::reopen_path() const {
#ifdef __linux__
    std::string path = "/proc/self/fd/" + std::to_string(handle_);
    struct stat held {}, reopened {};
    if (::fstat(static_cast<int>(handle_), &held) == 0 && ::stat(path.c_str(), &reopened) == 0 &&
        held.st_dev == reopened.st_dev && held.st_ino == reopened.st_ino)
        return path;
#endif
    return {};
}

// From the start, whatever position an earlier copy left.
Failure PinnedFile::copy_to(const std::string& target) const {
    int from = static_cast<int>(handle_);
    if (::lseek(from, 0, SEEK_SET) != 0)
        return oslayer::failure(path_);
    NewFile copy(target, 0600);
    if (!copy.created())
        return oslayer::failure(target);
    if (Failure copied = copy_contents(from, path_, copy))
        return copied;
    copy.keep();
    return {};
}

}  // namespace oslayer
