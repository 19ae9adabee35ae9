// What the shared part of the layer asks of each system's implementation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "oslayer.hpp"

namespace oslayer::detail {

// Creates one folder; 0 or the errno.
int create_folder(const std::string& folder);

// The host's bytes of a Windows path (UTF-8, a lone surrogate as its own
// three bytes: Python's "surrogatepass") as UTF-16, and back. Bytes that are
// no such UTF-8, which the host never gives, become U+FFFD.
std::u16string utf16_of(std::string_view host_bytes);
std::string host_bytes_of(std::u16string_view text);

// The longest name of one entry and the longest whole path that the file
// system holding `folder` (an existing folder) takes, and the length of a
// name or path as that limit counts it: bytes on POSIX, UTF-16 units of the
// absolute path on Windows. A limit the system does not tell is no limit.
struct NameLimits {
    std::size_t name;
    std::size_t path;
};
NameLimits name_limits(const std::string& folder);
std::size_t name_length(std::string_view name);
std::size_t path_length(const std::string& path);

// Every separator this system takes in a path: its own, and on Windows "/".
inline constexpr char separators[] = {separator, '/', '\0'};

}  // namespace oslayer::detail
