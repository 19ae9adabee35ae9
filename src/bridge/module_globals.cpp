#include "module_globals.hpp"

namespace bridge {

void ModuleGlobals::bind(nb::module_ module) {
    dict_ = Py_NewRef(PyModule_GetDict(module.ptr()));
}

nb::object ModuleGlobals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(dict_, name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

void ModuleGlobals::set(const char* name, nb::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0)
        throw nb::python_error();
}

nb::object ModuleGlobals::import_name(const char* module, const char* name, const char* alias) const {
    nb::object value = nb::module_::import_(module).attr(name);
    set(alias ? alias : name, value);
    return value;
}

nb::object ModuleGlobals::import_module(const char* module, const char* alias) const {
    nb::object value = nb::module_::import_(module);
    set(alias, value);
    return value;
}

}  // namespace bridge
