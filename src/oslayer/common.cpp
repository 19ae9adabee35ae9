// The parts of the layer that are the same on every system, written on top of
// the per-system primitives of detail.hpp.
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include "detail.hpp"
#include "oslayer.hpp"

namespace oslayer {

namespace {

// Searching stops at the first null of the array, so a null byte in a path never counts as a
// separator.
bool is_separator(char c) { return std::string_view(detail::separators).find(c) != std::string_view::npos; }

// One character always stays, so a root such as "/" is not emptied.
void drop_trailing_separators(std::string_view& path) {
    while (path.size() > 1 && is_separator(path.back()))
        path.remove_suffix(1);
}

}  // namespace

std::u16string detail::utf16_of(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC0 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF8 ? 4
                                           : 0;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        bool whole = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            whole = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry, indexed by length. It refuses overlong
        // forms: C0 80 decodes to 0, below 0x80. Surrogates are let through on purpose, so ED A0
        // 80 gives 0xD800.
        static constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!whole || point < shortest[length] || point > 0x10FFFF) {
            text += u'\uFFFD';
            // Only one byte is skipped, so decoding resumes at the next possible lead byte; a
            // cut-off E2 82 gives two U+FFFD.
            ++i;
            continue;
        }
        if (point >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
            point -= 0x10000;
            text += static_cast<char16_t>(0xD800 + (point >> 10));
            text += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            text += static_cast<char16_t>(point);
        }
        i += length;
    }
    return text;
}

std::string detail::host_bytes_of(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t point = text[i];
        // A surrogate without its partner is no pair and goes on below as a three-byte sequence.
        bool pair = point >= 0xD800 && point < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                    text[i + 1] < 0xE000;
        if (pair)
            point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (point < 0x80) {
            bytes += static_cast<char>(point);
            continue;
        }
        int tail = point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
        // The shift puts the length marker in the low byte and the cast drops the rest. For
        // U+20AC, tail is 2: the marker 0xE0 with 0x2 gives E2, then 82 and AC follow.
        bytes += static_cast<char>((0xFF00 >> (tail + 1)) | (point >> (6 * tail)));
        while (tail-- > 0)
            bytes += static_cast<char>(0x80 | ((point >> (6 * tail)) & 0x3F));
    }
    return bytes;
}

std::string parent_folder(std::string_view path) {
    drop_trailing_separators(path);
    std::size_t last = path.find_last_of(detail::separators);
    if (last == std::string_view::npos)
        return ".";
    std::string_view folder = path.substr(0, last);
    drop_trailing_separators(folder);
    // Empty means the only separator was the leading one: "/a" and "/" both give "/". Root and "."
    // are thus their own parents, which the climbing callers test for to stop.
    return folder.empty() ? std::string(1, path[last]) : std::string(folder);
}

std::string unguessable_name(std::string_view target, std::string_view suffix) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::random_device source;
    std::uint64_t bits = (std::uint64_t{source()} << 32) ^ source();
    std::string name(target);
    name += '.';
    // Thirteen digits of five bits cover all 64 bits; the last digit holds only the remaining
    // four.
    for (int i = 0; i < 13; ++i, bits >>= 5)
        name += digits[bits & 31];
    name += suffix;
    return name;
}

Failure check_name_lengths(const std::string& path) {
    std::string existing = parent_folder(path);
    // Any status error, not just ENOENT, moves the climb one folder up.
    while (status_error(existing) != 0) {
        std::string parent = parent_folder(existing);
        if (parent == existing)
            break;
        existing = std::move(parent);
    }
    const detail::NameLimits limits = detail::name_limits(existing);
    if (detail::path_length(path) > limits.path)
        return {ENAMETOOLONG, path};
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t end = rest.find_first_of(detail::separators);
        // Without a further separator, `end` is npos and the substring is the whole rest; doubled
        // separators give empty names, which pass.
        if (detail::name_length(rest.substr(0, end)) > limits.name)
            return {ENAMETOOLONG, path};
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return {};
}

// Missing parents first; a failure is accepted when a folder stands there all
// the same (another process made it, or it existed).
Failure make_folders(const std::string& folder) {
    int error = detail::create_folder(folder);
    // Only a missing parent leads to recursion: for "a/b/c" with nothing there, "a" is made first,
    // then "a/b" and "a/b/c" are tried again.
    if (error == ENOENT) {
        std::string parent = parent_folder(folder);
        if (parent == folder)
            return {error, folder};
        if (Failure failure = make_folders(parent))
            return failure;
        error = detail::create_folder(folder);
    }
    // Links are followed, so a link to a folder is accepted too.
    if (error == 0 || (error != ENOENT && kind_of(folder, true) == EntryKind::folder))
        return {};
    return {error, folder};
}

}  // namespace oslayer
