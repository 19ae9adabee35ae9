// A synchronous `with` block from C++, with Python's exit rules.
#pragma once

#include <nanobind/nanobind.h>

#include "builtins.hpp"
#include "errors.hpp"
#include "task.hpp"

namespace bridge {

namespace detail {

// __exit__ with the error that left the block (as the error being handled),
// or with Nones; the error is raised again unless __exit__ suppresses it.
inline void exit_with_block(nb::handle manager, nb::handle exit, const CaughtError& failure) {
    if (!failure) {
        exit(manager, nb::none(), nb::none(), nb::none());
        return;
    }
    nb::object traceback = nb::steal(PyException_GetTraceback(failure.value().ptr()));
    if (!traceback.is_valid())
        traceback = nb::none();
    nb::object suppress;
    {
        Handling handling(failure);
        suppress = exit(manager, failure.value().type(), failure.value(), traceback);
    }
    if (!truth(suppress))
        failure.rethrow();
}

}  // namespace detail

// `with manager as value: body(value)`. An error leaving the body goes to
// __exit__ (as the error being handled) and is raised again, the same object,
// unless __exit__ suppresses it.
template <class Body>
void with_block(nb::object manager, Body&& body) {
    nb::handle type = manager.type();
    nb::object exit = type.attr("__exit__");
    nb::object value = type.attr("__enter__")(manager);
    CaughtError failure;
    try {
        body(value);
    } catch (...) {
        failure = to_python_error(std::current_exception());
    }
    detail::exit_with_block(manager, exit, failure);
}

// The same `with` block around a body that awaits: `body(value)` returns a
// Task, awaited while the block is open. The manager's own enter and exit are
// plain calls, as for a `with` inside a Python coroutine.
template <class Body>
Task<void> with_block_async(nb::object manager, Body body) {
    nb::handle type = manager.type();
    nb::object exit = type.attr("__exit__");
    nb::object value = type.attr("__enter__")(manager);
    CaughtError failure;
    try {
        co_await body(std::move(value));
    } catch (...) {
        failure = to_python_error(std::current_exception());
    }
    detail::exit_with_block(manager, exit, failure);
}

}  // namespace bridge
