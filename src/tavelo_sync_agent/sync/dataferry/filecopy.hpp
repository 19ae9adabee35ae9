// The copy of a file version into the local file store: the OS layer's copy
// (Linux moves the bytes in the kernel, Windows copies with CopyFileExW).
// Pure C++: callers run it with the GIL released.
#pragma once

#include "oslayer.hpp"

namespace ferry {

// Where a copy failed: the errno and the path it concerns, turned into a
// Python OSError once the GIL is held again.
using CopyFailure = oslayer::Failure;

// Copies `source` to a new, unguessably named file in `folder` (with the
// source's modification time and permission bits) and renames it onto
// `target`, replacing what was there. On failure nothing is left behind.
using oslayer::copy_into_place;

}  // namespace ferry
