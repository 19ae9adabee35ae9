/*
 * Wraps CPython calls that signal failure by a null pointer or -1 and turns the pending Python
 * error into nb::python_error. Optional attribute reads go through one function, which takes
 * AttributeError alone as absence; getattr_or builds on it. Callers must hold the GIL.
 */
#include "builtins.hpp"

#include "errors.hpp"
#include "signature.hpp"

namespace bridge {

std::optional<nb::object> find_attribute(nb::handle obj, nb::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    // Without this the next Python call would run with the error still set.
    PyErr_Clear();
    return std::nullopt;
}

std::optional<nb::object> find_attribute(nb::handle obj, const char* name) {
    return find_attribute(obj, nb::str(name));
}

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
    std::optional<nb::object> value = find_attribute(obj, name);
    // An attribute whose value is None counts as present, so the fallback is not used for it.
    return value ? *value : nb::borrow(fallback);
}

bool truth(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0)
        throw nb::python_error();
    return found == 1;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        // Python names the unpacking only for a value that is no iterable at
        // all; an error raised by its own __iter__ passes unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(value.ptr())->tp_iter || PySequence_Check(value.ptr()))
            throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, nb::str("cannot unpack non-iterable {} object").format(value.type().attr("__name__")));
    }
    nb::object items[2];
    // For [1] the second round finds nothing with got at 1, so the message ends in got 1.
    for (int got = 0; got < 2; ++got) {
        items[got] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!items[got].is_valid()) {
            // PyIter_Next returns null both at the end and on an error; the error indicator tells
            // them apart.
            if (PyErr_Occurred())
                throw nb::python_error();
            raise(PyExc_ValueError, nb::str("not enough values to unpack (expected 2, got {})").format(got));
        }
    }
    // A third item is requested to prove there is none, so even an endless iterator is read just
    // three times.
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid())
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred())
        throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

nb::object typing(const char* name) { return nb::module_::import_("typing").attr(name); }

}  // namespace bridge
