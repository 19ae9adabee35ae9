// A synchronous `with` block from C++, with Python's exit rules.
#pragma once

#include <nanobind/nanobind.h>

#include "builtins.hpp"
#include "errors.hpp"

namespace bridge {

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
    if (!failure) {
        exit(manager, nb::none(), nb::none(), nb::none());
        return;
    }
    nb::object traceback = nb::steal(PyException_GetTraceback(failure.value().ptr()));
    nb::object suppress;
    {
        Handling handling(failure);
        suppress = exit(manager, failure.value().type(), failure.value(),
                        traceback.is_valid() ? traceback : nb::none());
    }
    if (!truth(suppress))
        failure.rethrow();
}

}  // namespace bridge
