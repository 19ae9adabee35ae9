// Whether a file-system error means that nothing exists at the path asked
// about. Systems say so in more ways than "no such file": a component of the
// path that is a file, a link loop, a name longer than any that can exist
// (and on Windows an invalid name). Any other error (no permission, a folder
// where a file was expected, a failing disk) is a real failure.
#pragma once

#include "bridge.hpp"

namespace absent_path {

namespace nb = nanobind;

inline bool error_code_in(nb::handle error, const char* field, nb::handle codes) {
    nb::object code = bridge::getattr_or(error, field, nb::none());
    return !code.is_none() && bridge::contains(codes, code);
}

inline bool means_nothing_exists(const nb::python_error& error) {
    if (error.matches(PyExc_FileNotFoundError) || error.matches(PyExc_NotADirectoryError))
        return true;
    if (!error.matches(PyExc_OSError))
        return false;
    nb::object errno_module = nb::module_::import_("errno");
    nb::list errnos;
    for (const char* name : {"ELOOP", "ENAMETOOLONG"}) {
        nb::object code = bridge::getattr_or(errno_module, name, nb::none());
        if (!code.is_none())
            errnos.append(code);
    }
    // ERROR_INVALID_NAME, ERROR_CANT_RESOLVE_FILENAME (a link loop).
    nb::tuple windows_codes = nb::make_tuple(123, 1921);
    return error_code_in(error.value(), "errno", errnos) || error_code_in(error.value(), "winerror", windows_codes);
}

}  // namespace absent_path
