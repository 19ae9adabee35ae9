// `async with` from C++. C++ cannot co_await inside a `catch` block, so the
// exit with an error is one reusable piece: catch, keep the error, then exit.
#pragma once

#include "task.hpp"

namespace bridge {

// One asynchronous context manager, entered and exited by hand. It must
// outlive the awaits of `enter` and `exit` (keep it a local of the awaiting
// coroutine).
class AsyncContext {
public:
    explicit AsyncContext(nb::object manager);

    // Awaits __aenter__ and gives its value.
    Task<nb::object> enter();

    // Awaits __aexit__ with the error that left the block, or with Nones.
    // An error that __aexit__ does not suppress is raised again, the very
    // same exception object.
    Task<void> exit(CaughtError error);

private:
    nb::object manager_;
    nb::object aexit_;
};

// `async with manager as value: await body(value)`, with Python's exit rules.
template <class Body>
Task<void> async_with(nb::object manager, Body body) {
    AsyncContext context(std::move(manager));
    nb::object value = co_await context.enter();
    CaughtError failure;
    try {
        co_await body(value);
    } catch (...) {
        failure = to_python_error(std::current_exception());
    }
    co_await context.exit(std::move(failure));
}

}  // namespace bridge
