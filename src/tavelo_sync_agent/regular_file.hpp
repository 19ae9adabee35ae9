// A regular file opened and held for reading (oslayer::PinnedFile), from the
// Python side: opened without the GIL, as a network share may be slow to
// answer, and a failed open raised as the OSError the host's own functions
// would raise, with words for a pipe or device that stood in the file's place.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "bridge.hpp"
#include "os_error.hpp"
#include "oslayer.hpp"

namespace regular_file {

// The held file; it holds nothing when the open failed (see raise_failure).
inline std::unique_ptr<oslayer::PinnedFile> open(const std::string& path, bool keep_name = true) {
    return bridge::without_gil([&] { return std::make_unique<oslayer::PinnedFile>(path, keep_name); });
}

[[noreturn]] inline void raise_failure(const oslayer::PinnedFile& file) {
    if (file.refusal() == oslayer::Refusal::special)
        bridge::raise(PyExc_OSError, EINVAL, "Not a regular file", bridge::fs_text(file.failure().path));
    bridge::raise_os_error(file.failure());
}

}  // namespace regular_file
