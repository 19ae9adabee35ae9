#include "module_globals.hpp"

#include "builtins.hpp"
#include "errors.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

namespace bridge {

namespace {

// By the address of the text, checked against the text itself, so a buffer
// reused for another name is never mistaken for the first.
struct InternedName {
    std::string text;
    PyObject* name;
};

}  // namespace

nb::handle interned(const char* name) {
    static std::unordered_map<const char*, InternedName> names;
    auto found = names.find(name);
    if (found != names.end() && std::strcmp(found->second.text.c_str(), name) == 0)
        return found->second.name;
    PyObject* string = PyUnicode_InternFromString(name);
    if (!string)
        throw nb::python_error();
    names.insert_or_assign(name, InternedName{name, string});
    return string;
}

void ModuleGlobals::bind(nb::module_ module) {
    module_ = Py_NewRef(module.ptr());
    dict_ = PyModule_GetDict(module_);
}

nb::object ModuleGlobals::operator[](const char* name) const { return (*this)[interned(name)]; }

nb::object ModuleGlobals::operator[](nb::handle name) const {
    PyObject* value = PyDict_GetItemWithError(dict_, name.ptr());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(value);
}

void ModuleGlobals::set(const char* name, nb::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0)
        throw nb::python_error();
}

namespace {

// `from package import name` takes a submodule of that name when the package
// has no such attribute: the package gets it as an attribute once imported.
// Only the submodule's own absence means "no such name"; an error inside it
// passes on.
std::optional<nb::object> import_submodule(nb::handle source, const char* module, const char* name) {
    if (!find_attribute(source, "__path__"))
        return std::nullopt;
    std::string full_name = std::string(module) + "." + name;
    try {
        nb::module_::import_(full_name.c_str());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError))
            throw;
        nb::object missing = getattr_or(e.value(), "name", nb::none());
        if (!missing.equal(nb::str(full_name.c_str())))
            throw;
        return std::nullopt;
    }
    return find_attribute(source, name);
}

}  // namespace

nb::object ModuleGlobals::import_name(const char* module, const char* name, const char* alias) const {
    nb::module_ source = nb::module_::import_(module);
    std::optional<nb::object> value = find_attribute(source, name);
    if (!value)
        value = import_submodule(source, module, name);
    if (!value) {
        // As `from module import name` says it: a host that catches ImportError
        // (an older or partial dependency) sees which name is missing where.
        using namespace nb::literals;
        bridge::raise(PyExc_ImportError, nb::str("cannot import name '{}' from '{}'").format(name, module),
                      "name"_a = module);
    }
    set(alias ? alias : name, *value);
    return *value;
}

nb::object ModuleGlobals::import_module(const char* module, const char* alias) const {
    nb::object value = nb::module_::import_(module);
    set(alias, value);
    return value;
}

}  // namespace bridge
