// Task<T>: a C++20 coroutine that Python sees as a real coroutine.
//
// A Task starts lazily: nothing of its body runs until Python (an event loop,
// `await`, or `send(None)`) first drives it. Returning it from a bound
// function hands the frame to a Python coroutine object, which owns it from
// then on; Python's `send`, `throw` and `close` resume it. Inside the body,
// `co_await` takes any Python awaitable (and other Tasks, which are awaited as
// the Python coroutines they become); what the awaitable yields goes up to the
// event loop untouched, and its result or error comes back at the co_await.
// The trade-off: a Task awaited from C++ still passes through its Python
// object, so every nested await pays one Python call, in exchange for one
// uniform path for cancellation, close and errors.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <type_traits>
#include <utility>

#include "frame.hpp"

namespace bridge {

template <class T> class AsyncGen;

namespace detail {

// Wraps a suspended frame in a new Python coroutine object, which then owns it.
nb::object make_coroutine(std::coroutine_handle<> handle, PromiseBase& promise);

// co_await on a Task<U>, or on a Python awaitable whose result is cast to U.
template <class U>
class TypedAwaiter : public PyAwaiter {
public:
    using PyAwaiter::PyAwaiter;
    U await_resume() { return nb::cast<U>(PyAwaiter::await_resume()); }
};

template <>
class TypedAwaiter<void> : public PyAwaiter {
public:
    using PyAwaiter::PyAwaiter;
    void await_resume() { PyAwaiter::await_resume(); }
};

template <>
class TypedAwaiter<nb::object> : public PyAwaiter {
public:
    using PyAwaiter::PyAwaiter;
};

// An await during which `error` counts as the exception being handled.
struct WhileHandling {
    nb::object error;
    nb::object awaitable;
};

class HandlingAwaiter : public PyAwaiter {
public:
    // The error counts as handled only while the awaited code runs, and not
    // at all when the operand turns out not to be awaitable.
    HandlingAwaiter(PromiseBase& promise, WhileHandling w, const std::source_location& where)
        : PyAwaiter(promise, std::move(w.awaitable), where), promise_(promise),
          previous_(std::exchange(promise.handled, std::move(w.error))) {}
    nb::object await_resume() {
        promise_.handled = std::move(previous_);
        return PyAwaiter::await_resume();
    }

private:
    PromiseBase& promise_;
    nb::object previous_;
};

// What the bodies of Tasks and AsyncGens may co_await. Each await knows
// where it stands, for the traceback entry of an error arriving there.
class AwaitingPromise : public PromiseBase {
public:
    using PromiseBase::PromiseBase;
    using Where = std::source_location;
    PyAwaiter await_transform(nb::handle awaitable, Where where = Where::current()) {
        return PyAwaiter(*this, nb::borrow(awaitable), where);
    }
    // A temporary (`co_await f()`) is handed over rather than kept in the
    // frame until the await ends: only its iterator stays, in the promise.
    PyAwaiter await_transform(nb::object&& awaitable, Where where = Where::current()) {
        return PyAwaiter(*this, std::move(awaitable), where);
    }
    HandlingAwaiter await_transform(WhileHandling w, Where where = Where::current()) {
        return HandlingAwaiter(*this, std::move(w), where);
    }
    template <class U>
    TypedAwaiter<U> await_transform(Task<U>&& task, Where where = Where::current()) {
        return TypedAwaiter<U>(*this, std::move(task).to_python(), where);
    }
};

template <class T>
class TaskPromise : public AwaitingPromise, public FrameInObject<Frame::Kind::coroutine> {
public:
    using AwaitingPromise::AwaitingPromise;
    Task<T> get_return_object() {
        return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
    }
    template <class V>
    void return_value(V&& value) {
        if constexpr (std::is_base_of_v<nb::handle, std::decay_t<V>>)
            produced = nb::borrow(value);
        else
            produced = nb::cast(std::forward<V>(value));
    }
};

template <>
class TaskPromise<void> : public AwaitingPromise, public FrameInObject<Frame::Kind::coroutine> {
public:
    using AwaitingPromise::AwaitingPromise;
    Task<void> get_return_object();
    void return_void() { produced = nb::none(); }
};

}  // namespace detail

template <class T = nb::object>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;

    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Task() {
        if (handle_)
            handle_.destroy();
    }

    // Hands the coroutine over to a new Python coroutine object.
    nb::object to_python() && {
        auto handle = std::exchange(handle_, {});
        return detail::make_coroutine(handle, handle.promise());
    }

private:
    std::coroutine_handle<promise_type> handle_;
};

inline Task<void> detail::TaskPromise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

// `co_await while_handling(error, awaitable)`: awaits with `error` as the
// exception being handled, so an error raised by the awaited code gets it as
// __context__, as in an `await` inside a Python `except` block.
inline detail::WhileHandling while_handling(const CaughtError& error, nb::object awaitable) {
    return {nb::borrow(error.value()), std::move(awaitable)};
}

}  // namespace bridge

namespace nanobind::detail {

// Returning a Task from a bound function gives Python its coroutine object.
template <class T>
struct type_caster<bridge::Task<T>> {
    using Value = bridge::Task<T>;
    static constexpr auto Name = const_name("collections.abc.Coroutine");
    template <typename T_> using Cast = movable_cast_t<T_>;
    template <typename T_> static constexpr bool can_cast() { return true; }

    static handle from_cpp(Value&& task, rv_policy, cleanup_list*) noexcept {
        try {
            return std::move(task).to_python().release();
        } catch (python_error& e) {
            e.restore();
            return handle();
        }
    }
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
};

}  // namespace nanobind::detail
