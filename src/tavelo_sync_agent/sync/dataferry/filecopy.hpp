// A whole-file copy through the kernel, for the local copy of a file version.
// Pure C++: callers run it with the GIL released.
#pragma once

#include <string>

namespace ferry {

// Where a copy failed: the system error and the path it concerns, turned
// into a Python OSError once the GIL is held again.
struct CopyFailure {
    int error_number = 0;
    std::string path;
    explicit operator bool() const { return error_number != 0; }
};

// Copies `source` to a new, uniquely named file in `folder` (with the
// source's modification and access times and permission bits) and renames it
// onto `target`, replacing what was there. On failure nothing is left behind:
// the temporary file is removed and `target` is as it was.
CopyFailure copy_into_place(const std::string& source, const std::string& folder, const std::string& target);

}  // namespace ferry
