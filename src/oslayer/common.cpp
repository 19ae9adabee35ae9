// The parts of the layer that are the same on every system, written on top of
// the per-system primitives of detail.hpp.
#include <cerrno>
#include <cstdint>
#include <random>

#include "detail.hpp"
#include "oslayer.hpp"

namespace oslayer {

namespace {

bool is_separator(char c) { return std::string_view(detail::separators).find(c) != std::string_view::npos; }

void drop_trailing_separators(std::string_view& path) {
    while (path.size() > 1 && is_separator(path.back()))
        path.remove_suffix(1);
}

}  // namespace

std::string parent_folder(std::string_view path) {
    drop_trailing_separators(path);
    std::size_t last = path.find_last_of(detail::separators);
    if (last == std::string_view::npos)
        return ".";
    std::string_view folder = path.substr(0, last);
    drop_trailing_separators(folder);
    return folder.empty() ? std::string(1, path[last]) : std::string(folder);
}

std::string unguessable_name(std::string_view target, std::string_view suffix) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::random_device source;
    std::uint64_t bits = (std::uint64_t{source()} << 32) ^ source();
    std::string name(target);
    name += '.';
    for (int i = 0; i < 13; ++i, bits >>= 5)
        name += digits[bits & 31];
    name += suffix;
    return name;
}

// Missing parents first; a failure is accepted when a folder stands there all
// the same (another process made it, or it existed).
Failure make_folders(const std::string& folder) {
    int error = detail::create_folder(folder);
    if (error == ENOENT) {
        std::string parent = parent_folder(folder);
        if (parent == folder)
            return {error, folder};
        if (Failure failure = make_folders(parent))
            return failure;
        error = detail::create_folder(folder);
    }
    if (error == 0 || (error != ENOENT && kind_of(folder, true) == EntryKind::folder))
        return {};
    return {error, folder};
}

}  // namespace oslayer
