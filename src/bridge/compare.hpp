// Python's operators as expressions, not truth values: what `column == value`
// gives in Python (a SQL expression for SQLAlchemy columns), what `a - b`
// gives for any operands. nanobind's own == answers a bool. An error of the
// operator propagates as nb::python_error; take a result's truth with
// bridge::truth.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace bridge {

// `left <op> right`, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline nanobind::object compare(nanobind::handle left, nanobind::handle right, int op) {
    nanobind::object result = nanobind::steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
    if (!result.is_valid())
        throw nanobind::python_error();
    return result;
}

template <class Right>
nanobind::object eq(nanobind::handle left, Right&& right) {
    return compare(left, nanobind::cast(std::forward<Right>(right)), Py_EQ);
}

// A binary operator through its number protocol function:
// arithmetic(PyNumber_Add, a, b) is `a + b`.
inline nanobind::object arithmetic(PyObject* (*operation)(PyObject*, PyObject*), nanobind::handle left,
                                   nanobind::handle right) {
    nanobind::object result = nanobind::steal(operation(left.ptr(), right.ptr()));
    if (!result.is_valid())
        throw nanobind::python_error();
    return result;
}

}  // namespace bridge
