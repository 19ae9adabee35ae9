// AsyncGen<T>: a C++20 coroutine with co_yield and co_await that Python sees
// as an asynchronous generator (`__aiter__`, `__anext__`, `asend`, `athrow`,
// `aclose`), so it works with `async for`, contextlib.asynccontextmanager and
// the event loop's async-generator hooks.
//
// Errors thrown in (athrow, aclose's GeneratorExit, cancellation) arrive at
// the pending co_yield or co_await as nb::python_error. `co_yield v` gives
// back the value of `asend` (None for `__anext__`).
#pragma once

#include "task.hpp"

namespace bridge {

namespace detail {

// Wraps a suspended frame in a new Python async generator object.
nb::object make_async_gen(std::coroutine_handle<> handle, PromiseBase& promise);

// The co_yield at `where`: what asend gives back, or the error thrown in.
class YieldAwaiter {
public:
    explicit YieldAwaiter(const std::source_location& where) : where_(where) {}
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    nb::object await_resume() { return take_delivered(where_); }

private:
    std::source_location where_;
};

template <class T>
class AsyncGenPromise : public AwaitingPromise, public FrameInObject<Frame::Kind::async_generator> {
public:
    using AwaitingPromise::AwaitingPromise;
    AsyncGen<T> get_return_object() {
        return AsyncGen<T>(std::coroutine_handle<AsyncGenPromise>::from_promise(*this));
    }
    template <class V>
    YieldAwaiter yield_value(V&& value, std::source_location where = std::source_location::current()) {
        produced = nb::cast(T(std::forward<V>(value)));
        has_generated = true;
        return YieldAwaiter(where);
    }
    void return_void() { produced = nb::none(); }
};

}  // namespace detail

template <class T = nb::object>
class [[nodiscard]] AsyncGen {
public:
    using promise_type = detail::AsyncGenPromise<T>;

    explicit AsyncGen(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    AsyncGen(AsyncGen&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    AsyncGen& operator=(AsyncGen&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~AsyncGen() {
        if (handle_)
            handle_.destroy();
    }

    // Hands the generator over to a new Python async generator object.
    nb::object to_python() && {
        auto handle = std::exchange(handle_, {});
        return detail::make_async_gen(handle, handle.promise());
    }

private:
    std::coroutine_handle<promise_type> handle_;
};

}  // namespace bridge

namespace nanobind::detail {

template <class T>
struct type_caster<bridge::AsyncGen<T>> {
    using Value = bridge::AsyncGen<T>;
    static constexpr auto Name = const_name("collections.abc.AsyncGenerator");
    template <typename T_> using Cast = movable_cast_t<T_>;
    template <typename T_> static constexpr bool can_cast() { return true; }

    static handle from_cpp(Value&& gen, rv_policy, cleanup_list*) noexcept {
        try {
            return std::move(gen).to_python().release();
        } catch (python_error& e) {
            e.restore();
            return handle();
        }
    }
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
};

}  // namespace nanobind::detail
