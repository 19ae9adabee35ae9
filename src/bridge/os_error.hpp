// Paths and system errors as the host's `os` functions see them.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "oslayer.hpp"

namespace bridge {

namespace nb = nanobind;

// os.fsencode(path): the path's bytes as the file system takes them. A NUL
// in them is refused as the os functions refuse it.
std::string fs_bytes(nb::handle path);

// os.fsdecode(bytes): bytes that do not decode become surrogate escapes.
nb::str fs_text(std::string_view bytes);

// The OSError an os function raises for `error` (an errno value) on a path;
// the errno picks the subclass (FileNotFoundError, ...). A failed rename
// names both paths, as os.rename does.
[[noreturn]] void raise_os_error(int error, std::string_view path);
[[noreturn]] void raise_os_error(const oslayer::Failure& failure);

}  // namespace bridge
