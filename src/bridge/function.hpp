// Functions written in C++ that look like Python's own to `inspect` and to
// the tools built on it (dependency injection, unittest.mock's autospec).
//
// nanobind does the argument conversion; the bridge dresses its function in a
// function-like object that carries a code object with the right parameter
// names and the coroutine or async-generator flag, plus __defaults__,
// __kwdefaults__, __annotations__, __name__, __qualname__ and __module__. As a
// class attribute it binds like a Python function (a descriptor returning a
// bound method), so inspect.iscoroutinefunction and inspect.signature work on
// methods too.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <source_location>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "signature.hpp"

namespace bridge {

namespace nb = nanobind;

enum class Kind { function, coroutine, async_generator };

// The name a binding statement gives, and where that statement stands: the
// function's definition as Python sees it, which its code object names (its
// source file and first line) for tracebacks and `inspect`.
struct Definition {
    Definition(const char* name, std::source_location where = std::source_location::current())
        : name(name), where(where) {}
    const char* name;
    std::source_location where;
};

namespace detail {

// The Python signature, gathered from the argument annotations.
struct Params {
    std::vector<std::string> positional;
    std::vector<std::string> keyword_only;
    nb::list defaults;   // of the last positional parameters
    nb::dict kwdefaults;
    nb::dict annotations;  // in parameter order, "return" last
    nb::object return_annotation;
    nb::object decorator;
    bool in_keyword_only = false;

    void add(const char* name, nb::handle default_value);
    void annotate(const char* name, nb::handle annotation);
};

template <uint32_t F, bool L>
void collect(Params& params, const nb::arg_t<F, L>& arg) {
    params.add(arg.name_, nb::handle());
}
template <uint32_t F, bool L>
void collect(Params& params, const nb::arg_v_t<F, L>& arg) {
    params.add(arg.name_, arg.value);
}
inline void collect(Params& params, const arg& a) {
    params.add(a.name, nb::handle());
    params.annotate(a.name, a.annotation);
}
inline void collect(Params& params, const arg_v& a) {
    params.add(a.name, a.value);
    params.annotate(a.name, a.annotation);
}
inline void collect(Params& params, const returns& r) { params.return_annotation = r.annotation; }
inline void collect(Params& params, const decorated_by& d) { params.decorator = d.decorator; }
inline void collect(Params& params, const nb::kw_only&) { params.in_keyword_only = true; }
template <class Other>
void collect(Params&, const Other&) {}

// Python passes None for any parameter; nanobind refuses it unless told, so
// every declared parameter accepts it (a typed C++ parameter still rejects it
// with a TypeError).
template <uint32_t F, bool L>
auto accept_none(const nb::arg_t<F, L>& arg) {
    return arg.none();
}
template <uint32_t F, bool L>
auto accept_none(const nb::arg_v_t<F, L>& arg) {
    return nb::arg_v_t<F | nb::detail::cast_flags::accepts_none, L>(nb::arg_t<F, L>(arg).none(),
                                                                      nb::object(arg.value));
}
template <class Other>
const Other& accept_none(const Other& other) {
    return other;
}

// What nanobind itself is told of each piece of a binding statement: the
// bridge's parameters become nanobind's, annotations and decorators stay
// with the bridge.
template <class Extra>
auto for_nanobind(const Extra& extra) {
    return std::make_tuple(accept_none(extra));
}
inline auto for_nanobind(const arg& a) { return std::make_tuple(nb::arg(a.name).none()); }
inline auto for_nanobind(const arg_v& a) { return std::make_tuple(accept_none(nb::arg(a.name) = a.value)); }
inline auto for_nanobind(const returns&) { return std::tuple<>(); }
inline auto for_nanobind(const decorated_by&) { return std::tuple<>(); }

nb::object make_function(nb::object impl, Kind kind, nb::handle scope, const Definition& definition,
                         const Params& params);

// An attribute of a bound function, read from its own dictionary (borrowed),
// or null; by an interned name ("__code__"_id) on paths that count.
PyObject* function_attribute(PyObject* function, const char* name);
PyObject* function_attribute(PyObject* function, nb::handle name);

// The decorated function, bound in `scope` under `name`.
nb::object bind_function(nb::handle scope, const char* name, nb::object function, const Params& params);

template <bool Method, class F, class... Extra>
nb::object define(nb::handle scope, const Definition& definition, Kind kind, F&& f, const Extra&... extra) {
    const char* name = definition.name;
    Params params;
    if constexpr (Method)
        params.add("self", nb::handle());
    (collect(params, extra), ...);
    auto nanobind_extras = std::tuple_cat(for_nanobind(extra)...);
    nb::object impl = std::apply(
        [&](const auto&... parts) {
            if constexpr (Method)
                return nb::cpp_function(std::forward<F>(f), nb::name(name), nb::arg("self"), parts...);
            else
                return nb::cpp_function(std::forward<F>(f), nb::name(name), parts...);
        },
        nanobind_extras);
    nb::object function = make_function(std::move(impl), kind, scope, definition, params);
    return bind_function(scope, name, std::move(function), params);
}

}  // namespace detail

// Binds `f` in `scope` (a module) under the name `definition` gives (a
// string, from which it also records where the binding statement stands).
// The `extra` pieces spell the signature (see signature.hpp):
// bridge::arg("name", type) [= default], nb::kw_only(), bridge::returns(type),
// bridge::decorated_by(decorator); or nanobind's "name"_a [= default].
// Returns what was bound.
template <class F, class... Extra>
nb::object def_function(nb::handle scope, const Definition& definition, F&& f, const Extra&... extra) {
    return detail::define<false>(scope, definition, Kind::function, std::forward<F>(f), extra...);
}
template <class F, class... Extra>
nb::object def_async(nb::handle scope, const Definition& definition, F&& f, const Extra&... extra) {
    return detail::define<false>(scope, definition, Kind::coroutine, std::forward<F>(f), extra...);
}
template <class F, class... Extra>
nb::object def_async_gen(nb::handle scope, const Definition& definition, F&& f, const Extra&... extra) {
    return detail::define<false>(scope, definition, Kind::async_generator, std::forward<F>(f), extra...);
}

// Sets a bound function's __annotations__ from (parameter or "return", type)
// pairs, in the order Python would list them. (The older form: bridge::arg
// and bridge::returns say the same inside the binding statement.)
inline void annotate(nb::handle function, std::initializer_list<std::pair<const char*, nb::handle>> items) {
    nb::dict annotations;
    for (const auto& [name, type] : items)
        annotations[name] = type;
    function.attr("__annotations__") = annotations;
}

// The same for methods of a class: `f` takes the instance first, as `self`.
template <class F, class... Extra>
nb::object def_method(nb::handle cls, const Definition& definition, F&& f, const Extra&... extra) {
    return detail::define<true>(cls, definition, Kind::function, std::forward<F>(f), extra...);
}
template <class F, class... Extra>
nb::object def_async_method(nb::handle cls, const Definition& definition, F&& f, const Extra&... extra) {
    return detail::define<true>(cls, definition, Kind::coroutine, std::forward<F>(f), extra...);
}

}  // namespace bridge
