// The OS layer's conversion between the host's bytes of a Windows path and
// UTF-16, built on any system so that the tests can hold it against Python's
// own codecs. Bytes in, bytes out (UTF-16 in the machine's byte order).
#include <nanobind/nanobind.h>

#include <cstring>

#include "detail.hpp"

namespace nb = nanobind;

NB_MODULE(_oslayer_probe, m) {
    m.def("utf16_of", [](nb::bytes host) {
        std::u16string text = oslayer::detail::utf16_of(std::string_view(host.c_str(), host.size()));
        return nb::bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    });
    m.def("host_bytes_of", [](nb::bytes utf16) {
        std::u16string text(utf16.size() / sizeof(char16_t), u'\0');
        std::memcpy(text.data(), utf16.c_str(), text.size() * sizeof(char16_t));
        std::string host = oslayer::detail::host_bytes_of(text);
        return nb::bytes(host.data(), host.size());
    });
}
