// Python errors seen from C++: raising named exception classes, the error
// being handled, and turning a C++ exception into a Python one.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <utility>

#include "call.hpp"

namespace bridge {

namespace nb = nanobind;

// A Python error kept as a value: caught now, acted on later. C++ cannot
// co_await inside a `catch` block, so cleanup that awaits runs after the
// handler, and the error is raised again from here. Empty when nothing failed.
class CaughtError {
public:
    CaughtError() = default;
    CaughtError(const nb::python_error& error) : value_(nb::borrow(error.value())) {}
    // The error currently set in Python (the indicator is cleared).
    static CaughtError fetch();
    static CaughtError of(nb::handle exception) {
        CaughtError caught;
        caught.value_ = nb::borrow(exception);
        return caught;
    }

    explicit operator bool() const { return value_.is_valid(); }
    // The exception instance.
    nb::handle value() const { return value_; }
    bool matches(nb::handle cls) const;
    // Raises the very same exception object again, with its traceback.
    [[noreturn]] void rethrow() const;
    // Sets it as Python's current error, for returning NULL to Python.
    void restore() const;

private:
    nb::object value_;
};

// Raises `exc` (an exception instance) as a Python error. If an error is
// being handled (see `Handling`), it becomes the new error's __context__,
// exactly as a Python `raise` inside an `except` block would.
[[noreturn]] void raise_instance(nb::handle exc);

// Python's bare `raise`: raises the exception being handled (see `Handling`)
// again, with its traceback; RuntimeError("No active exception to reraise")
// when none is.
[[noreturn]] void reraise();

// `raise exc from cause`: sets the explicit cause, then raises.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

// Calls the exception class `cls` with the given positional and keyword
// ("name"_a = value) arguments, evaluated in order, and raises the instance.
template <class... Args>
[[noreturn]] void raise(nb::handle cls, Args&&... args) {
    raise_instance(call(cls, std::forward<Args>(args)...));
}

// True when the error is an instance of the Python class `cls`; an error of
// the check itself (a failing __instancecheck__) is raised.
bool is_instance(const CaughtError& error, nb::handle cls);

// True for errors that Python code catches with `except Exception`:
// not cancellation, interrupts, exit requests or generator close.
bool is_ordinary(const CaughtError& error);

// While alive, Python sees `error` as the exception being handled, as inside
// an `except` block: logger.exception() and traceback.format_exc() report it,
// and a Python error raised meanwhile gets it as __context__. A C++ `catch`
// block that calls into Python or raises a replacing error opens one.
// It must not live across a `co_await` (C++ forbids co_await in a handler
// anyway); awaiting while handling goes through `while_handling`. An empty
// CaughtError changes nothing.
class Handling {
public:
    explicit Handling(const CaughtError& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    // Pushed onto the thread's exception stack, as a running generator pushes
    // its own: Python code called meanwhile sees the error as handled, and the
    // entries below (the caller's, another coroutine's) are left untouched.
    _PyErr_StackItem item_{};
    PyThreadState* thread_ = nullptr;
};

// traceback.format_exc() for the error being handled.
std::string format_exc();

// The formatted traceback of one error, as Python prints it.
std::string format_exception(const CaughtError& error);

// Turns whatever C++ exception is in flight into a Python error object:
// a nb::python_error passes its own exception; nanobind's builtin exceptions
// map to their Python classes; anything else becomes RuntimeError(what()).
CaughtError to_python_error(std::exception_ptr error);

}  // namespace bridge
