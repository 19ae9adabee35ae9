// The pieces of a binding statement that spell a Python signature: each
// parameter with its name, annotation and default in one place, the return
// annotation, and decorators, so that one statement binds one public name:
//
//   bridge::def_async_method(store, "read_sync_source", &read_sync_source,
//                            bridge::arg("session", session_type),
//                            bridge::arg("source_id", bridge::builtin("int")),
//                            bridge::returns(schema));
//
// nanobind's own "name"_a forms still work in the same place.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace bridge {

namespace nb = nanobind;

// A builtin type or object by its Python name: builtin("str"), builtin("dict").
nb::object builtin(const char* name);
// A name of the typing module: typing("Optional")[builtin("str")].
nb::object typing(const char* name);

struct arg_v;

// One parameter: its name and, if given, its annotation.
struct arg {
    explicit arg(const char* name) : name(name) {}
    arg(const char* name, nb::handle annotation) : name(name), annotation(nb::borrow(annotation)) {}

    // `arg("x", int_type) = 5`: the same parameter with a default.
    template <class T>
    arg_v operator=(T&& value) const;

    const char* name;
    nb::object annotation;
};

struct arg_v : arg {
    arg_v(const arg& base, nb::object value) : arg(base), value(std::move(value)) {}
    nb::object value;
};

template <class T>
arg_v arg::operator=(T&& value) const {
    return arg_v(*this, nb::cast(std::forward<T>(value)));
}

// The return annotation.
struct returns {
    explicit returns(nb::handle annotation) : annotation(nb::borrow(annotation)) {}
    nb::object annotation;
};

// Applies a decorator to the function before it is bound, as `@decorator`
// above a Python definition does.
struct decorated_by {
    explicit decorated_by(nb::handle decorator) : decorator(nb::borrow(decorator)) {}
    nb::object decorator;
};

}  // namespace bridge
