// A module's own namespace, read the way Python reads a global.
//
// Names a module takes from other modules are bound as attributes of the
// module itself (as `from x import y` would), and the C++ code reads them back
// from the module's dictionary at each use, so replacing one on the module
// (a test patching `feedsets.scope_read`, a caller setting RELOAD_INTERVAL)
// takes effect at the next call.
#pragma once

#include <nanobind/nanobind.h>

namespace bridge {

namespace nb = nanobind;

class ModuleGlobals {
public:
    // Called once from the module's initialiser.
    void bind(nb::module_ module);

    // The current value of a global; NameError when it is missing.
    nb::object operator[](const char* name) const;
    void set(const char* name, nb::handle value) const;

    // `from module import name [as alias]`: binds it and returns it.
    nb::object import_name(const char* module, const char* name, const char* alias = nullptr) const;
    // `import module [as alias]`.
    nb::object import_module(const char* module, const char* alias) const;

    nb::handle dict() const { return dict_; }

private:
    // Borrowed for the life of the process: the module keeps its dict, and a
    // static nb::object would be released after the interpreter is gone.
    PyObject* dict_ = nullptr;
};

}  // namespace bridge
