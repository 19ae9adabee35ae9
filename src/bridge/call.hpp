// Python calls whose arguments are evaluated in Python's order.
//
// nanobind reads an accessor argument (`obj.attr("name")`, `obj[key]`) only
// inside the call, and one that fails there leaves its error set while the
// next argument is read: a second failing accessor then runs Python code
// with an error already set (SystemError), and the first error is lost.
// bridge::call reads every argument before the call, one after the other,
// so the first that fails raises its own error, as in Python.
#pragma once

#include <nanobind/nanobind.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace bridge {

namespace nb = nanobind;

namespace detail {

template <class T>
inline constexpr bool is_accessor_v = nb::detail::is_accessor_v<std::decay_t<T>>;

// An accessor as the object it reads; any other argument as it is.
template <class T>
std::conditional_t<is_accessor_v<T>, nb::object, T&&> evaluated(T&& value) {
    if constexpr (is_accessor_v<T>) {
        nb::object read = std::forward<T>(value);
        return read;
    } else {
        return std::forward<T>(value);
    }
}

}  // namespace detail

// `callable(args...)`: positional and keyword ("name"_a = value) arguments,
// each evaluated before the next.
template <class... Args>
nb::object call(nb::handle callable, Args&&... args) {
    // The elements of a braced list are initialised left to right.
    std::tuple<decltype(detail::evaluated(std::forward<Args>(args)))...> values{
        detail::evaluated(std::forward<Args>(args))...};
    return std::apply([&](auto&&... value) { return callable(std::forward<decltype(value)>(value)...); },
                      std::move(values));
}

}  // namespace bridge
