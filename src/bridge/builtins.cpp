#include "builtins.hpp"

#include "signature.hpp"

namespace bridge {

std::optional<nb::object> find_attribute(nb::handle obj, nb::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
}

std::optional<nb::object> find_attribute(nb::handle obj, const char* name) {
    return find_attribute(obj, nb::str(name));
}

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
    std::optional<nb::object> value = find_attribute(obj, name);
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

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

nb::object typing(const char* name) { return nb::module_::import_("typing").attr(name); }

}  // namespace bridge
