// Python's comparison operators as expressions, not truth values: what
// `column == value` gives in Python (a SQL expression for SQLAlchemy columns).
// nanobind's own == answers a bool.
#pragma once

#include <nanobind/nanobind.h>

namespace bridge {

inline nanobind::object compare(nanobind::handle left, nanobind::handle right, int op) {
    return nanobind::steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

template <class Right>
nanobind::object eq(nanobind::handle left, Right&& right) {
    nanobind::object value = nanobind::cast(std::forward<Right>(right));
    nanobind::object result = compare(left, value, Py_EQ);
    if (!result.is_valid())
        throw nanobind::python_error();
    return result;
}

}  // namespace bridge
