#include "os_error.hpp"

#include "errors.hpp"

namespace bridge {

std::string fs_bytes(nb::handle path) {
    nb::bytes encoded = nb::cast<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
    std::string bytes(encoded.c_str(), encoded.size());
    if (bytes.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "embedded null byte");
    return bytes;
}

nb::str fs_text(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// The message comes from the host's C library, not from ours: on Windows the
// two need not be the same library.
namespace {
nb::object message_of(int error) { return nb::module_::import_("os").attr("strerror")(error); }
}  // namespace

void raise_os_error(int error, std::string_view path) {
    raise(PyExc_OSError, error, message_of(error), fs_text(path));
}

void raise_os_error(const oslayer::Failure& failure) {
    if (failure.other_path.empty())
        raise_os_error(failure.error_number, failure.path);
    raise(PyExc_OSError, failure.error_number, message_of(failure.error_number), fs_text(failure.path), nb::none(),
          fs_text(failure.other_path));
}

}  // namespace bridge
