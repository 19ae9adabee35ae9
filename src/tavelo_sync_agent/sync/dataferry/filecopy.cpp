/*
 * Copies a file by way of a temporary one, which takes the final name only once it is complete.
 * copy_into_place opens the source, has copy_bytes move as many bytes as the source held at the
 * start, sets permissions and times, closes the copy and renames it. A step that fails returns
 * errno with a path, and the destructors of Descriptor and TemporaryFile then close and remove
 * what is left.
 */
#include "filecopy.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace ferry {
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
    // Closes now, reporting the error a deferred write may surface here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// A temporary file in the target folder, removed unless it was moved into place.
class TemporaryFile {
public:
    // mkostemp writes the real name over the X's in path_ itself, so path_ must be initialised
    // before fd_; the order of the member declarations ensures this.
    explicit TemporaryFile(const std::string& folder)
        : path_(folder + "/.tavelo-copy-XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
        if (!fd_)
            path_.clear();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    Descriptor& descriptor() { return fd_; }
    const std::string& path() const { return path_; }
    bool created() const { return !path_.empty(); }
    void kept() { path_.clear(); }

private:
    std::string path_;
    Descriptor fd_;
};

// errno is read before the caller's destructors run close and unlink, which could overwrite it.
CopyFailure failure(const std::string& path) { return CopyFailure{errno, path}; }

// copy_file_range where the kernel and file systems allow it, else sendfile,
// each moving the bytes without passing them through user space.
bool copy_bytes(int from, int to, off_t size) {
    off_t left = size;
    bool range_works = true;
    while (left > 0) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(left, 1L << 30));
        ssize_t moved = -1;
        if (range_works) {
            // Null offsets make both calls use and advance the descriptors' own positions, so
            // sendfile carries on where copy_file_range stopped.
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

}  // namespace

CopyFailure copy_into_place(const std::string& source, const std::string& folder, const std::string& target) {
    Descriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from)
        return failure(source);
    struct stat info {};
    if (::fstat(from.get(), &info) != 0)
        return failure(source);
    TemporaryFile temporary(folder);
    if (!temporary.created())
        return failure(folder);
    int to = temporary.descriptor().get();
    if (!copy_bytes(from.get(), to, info.st_size))
        return failure(temporary.path());
    // The times are set after the last write, which would otherwise move the modification time
    // again. The mode is set because mkostemp creates files with 0600.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(to, info.st_mode & 07777) != 0 || ::futimens(to, times) != 0)
        return failure(temporary.path());
    if (temporary.descriptor().close() != 0)
        return failure(temporary.path());
    // rename works only within one file system, so `folder` must lie on the same one as `target`.
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return failure(target);
    temporary.kept();
    return {};
}

}  // namespace ferry
