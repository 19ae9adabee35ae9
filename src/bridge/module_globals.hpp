// A module's own namespace, read the way Python reads a global.
//
// Names a module takes from other modules are bound as attributes of the
// module itself (as `from x import y` would), and the C++ code reads them back
// from the module's dictionary at each use, so replacing one on the module
// (a test patching `feedsets.scope_read`, a caller setting RELOAD_INTERVAL)
// takes effect at the next call.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>

namespace bridge {

namespace nb = nanobind;

// The interned Python string of `name` (borrowed, kept for the life of the
// process), made once per distinct text: look-ups by it skip building and
// hashing a new string at each use, as Python's own compiled names do.
nb::handle interned(const char* name);

namespace detail {
// A string literal as a template argument: each distinct text is its own type.
template <std::size_t N>
struct LiteralName {
    constexpr LiteralName(const char (&name)[N]) { std::copy_n(name, N, text); }
    char text[N];
};
}  // namespace detail

namespace literals {
// `obj.attr("execute"_id)`, `globals["asyncio"_id]`: a name interned at its
// first use and then held by the place that spells it, for hot paths.
template <detail::LiteralName name>
nb::handle operator""_id() {
    static nb::handle held = interned(name.text);
    return held;
}
}  // namespace literals

class ModuleGlobals {
public:
    // Called once from the module's initialiser.
    void bind(nb::module_ module);

    // The current value of a global; NameError when it is missing. The name
    // is interned once; the value is read at each call.
    nb::object operator[](const char* name) const;
    nb::object operator[](nb::handle name) const;
    void set(const char* name, nb::handle value) const;

    // `from module import name [as alias]`: binds it and returns it.
    nb::object import_name(const char* module, const char* name, const char* alias = nullptr) const;
    // `import module [as alias]`.
    nb::object import_module(const char* module, const char* alias) const;

    nb::handle dict() const { return dict_; }

private:
    // The module itself is held, never released (a static nb::object would be
    // released after the interpreter is gone), and its dict is borrowed from
    // it. Holding the module rather than only its dict matters at exit: the
    // interpreter clears the namespace of every module still alive, so what
    // ours holds (singletons, bound functions) is released in order. A dict
    // held on its own would outlive a module freed before that pass, and
    // keep all it holds to the end.
    PyObject* module_ = nullptr;
    PyObject* dict_ = nullptr;
};

}  // namespace bridge
