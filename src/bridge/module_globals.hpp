// A module's own namespace, read the way Python reads a global.
//
// Names a module takes from other modules are bound as attributes of the
// module itself (as `from x import y` would), and the C++ code reads them back
// from the module's dictionary at each use, so replacing one on the module
// (a test patching `feedsets.scope_read`, a caller setting RELOAD_INTERVAL)
// takes effect at the next call.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace bridge {

namespace nb = nanobind;

// The interned Python string of `name` (borrowed, kept for the life of the
// process), made once per distinct text: look-ups by it skip building and
// hashing a new string at each use, as Python's own compiled names do.
nb::handle interned(const char* name);

namespace literals {
// `obj.attr("execute"_id)`: an attribute name interned once, for hot paths.
inline nb::handle operator""_id(const char* name, std::size_t) { return interned(name); }
}  // namespace literals

class ModuleGlobals {
public:
    // Called once from the module's initialiser.
    void bind(nb::module_ module);

    // The current value of a global; NameError when it is missing. The name
    // is interned once; the value is read at each call.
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
