// A module's entry point, as nanobind's NB_MODULE but for the error a module
// raises while it loads. NB_MODULE replaces any such error with a generic
// ImportError that carries the real one only as its cause, so an importer
// cannot tell a missing dependency (ModuleNotFoundError, with its `name`) from
// any other failure. BRIDGE_MODULE lets the error reach the importer as
// itself, as it would from a Python module's top level.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

namespace bridge::detail {

using ModuleBody = void (*)(nanobind::module_);
using ModuleExec = int (*)(PyObject*);

// Empties the namespace of a module whose load failed. The module's globals
// hold on to the module object for the life of the process; without this,
// what the failed load put in it (names taken from other modules, instances
// and functions of theirs, its own functions and classes) would stay alive
// past the interpreter's clean-up at exit, which only reaches the
// namespaces of modules that loaded, and nanobind would report it all as
// leaked. A Python module that fails to load lets go of the same.
inline void release_failed_module(PyObject* module) noexcept {
    nanobind::error_scope keep_import_error;
    if (PyObject* namespace_ = PyModule_GetDict(module))
        PyDict_Clear(namespace_);
}

// The module's exec slot: runs its body on the new module object.
inline int execute_module(PyObject* module, ModuleBody body) noexcept {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
    if (!nanobind::detail::internals)
        return -1;
    try {
        body(nanobind::borrow<nanobind::module_>(module));
        return 0;
    } catch (nanobind::python_error& error) {
        error.restore();
    } catch (const std::exception& error) {
        // A C++ error has no Python type of its own: it fails the import.
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    release_failed_module(module);
    return -1;
}

// The module's PyInit_ function: its definition, made on the first call.
inline PyObject* module_definition(const char* name, PyObject*& definition, ModuleExec exec) noexcept {
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init(name))
        return nullptr;
    if (!definition)
        definition = NB_CALL(module_new)(name, nullptr, reinterpret_cast<void*>(exec), NB_ABI_MINOR_TAG);
    return definition;
}

}  // namespace bridge::detail

// The exported symbol must carry the module's name, which only a macro can spell.
#define BRIDGE_MODULE(name, variable)                                                            \
    static void bridge_module_body_##name(nanobind::module_);                                    \
    static int bridge_module_exec_##name(PyObject* module) {                                     \
        return bridge::detail::execute_module(module, bridge_module_body_##name);                \
    }                                                                                            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                         \
    extern "C" PyObject* PyInit_##name(void) {                                                   \
        static PyObject* definition = nullptr;                                                   \
        return bridge::detail::module_definition(#name, definition, bridge_module_exec_##name); \
    }                                                                                            \
    void bridge_module_body_##name(nanobind::module_ variable)
