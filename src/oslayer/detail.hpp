// What the shared part of the layer asks of each system's implementation.
#pragma once

#include <string>

#include "oslayer.hpp"

namespace oslayer::detail {

// Creates one folder; 0 or the errno.
int create_folder(const std::string& folder);

// Every separator this system takes in a path: its own, and on Windows "/".
inline constexpr char separators[] = {separator, '/', '\0'};

}  // namespace oslayer::detail
