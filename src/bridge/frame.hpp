// The machinery shared by Task<T> and AsyncGen<T>: the promise base that a
// C++ coroutine suspends through, and the Frame that drives it the way
// Python drives a generator (`send`, `throw`, with `yield from` delegation to
// the Python awaitable the coroutine is waiting on).
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cassert>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <type_traits>

#include "errors.hpp"

namespace bridge {

namespace nb = nanobind;

template <class T> class Task;
class Local;

namespace detail {

// What goes into a suspended coroutine: a value, or an error to raise there.
struct Input {
    nb::object value;
    CaughtError error;

    static Input send(nb::handle value) { return Input{nb::borrow(value), {}}; }
    static Input raise(CaughtError error) { return Input{{}, std::move(error)}; }
};

// What one step of driving a coroutine ended with.
struct Step {
    enum Kind {
        to_loop,    // a value yielded up to the event loop (a Future, None, ...)
        generated,  // a value passed to co_yield (async generators only)
        returned,   // the coroutine finished with `value`
        raised,     // the coroutine finished with `error`
        awaiting,   // inside the driver only: the body awaits a new awaitable
    };
    Kind kind;
    nb::object value;
    CaughtError error;
};

// A Python object the frame owns outside the promise's own fields, shown to
// the cycle collector: a bridge::Local, or a parameter beyond those the
// promise records inline (whose slot the promise owns).
struct VisibleSlot {
    const nb::object* target = nullptr;
    VisibleSlot* next = nullptr;
    VisibleSlot* previous = nullptr;
    bool owned_by_promise = false;
};

// Base of every bridge promise. The coroutine body fills the upper fields when
// it suspends or ends; the driver fills the lower ones before resuming it.
//
// Kept small, as it sits in every suspended coroutine: one field serves the
// co_yield value, the co_return value and the error that ended the body,
// which never coexist, and one the value or error delivered to the body.
class PromiseBase {
public:
    nb::object awaited;   // iterator of the Python awaitable being awaited
    nb::object produced;  // a pending co_yield's value, the co_return value, or the error that ended the body

    nb::object delivered;  // arrives at co_await or co_yield: a value, or the error to raise there
    nb::object handled;    // exception this coroutine handles across its awaits

    bool has_generated = false;    // `produced` holds a co_yield's value
    bool failed = false;           // `produced` holds the error that ended the body
    bool delivered_error = false;  // `delivered` is an error to raise

    PromiseBase() = default;
    // The compiler hands the promise the frame's own copies of the
    // coroutine's parameters: those that own a Python object are shown to
    // the cycle collector for as long as the frame lives. A parameter taken
    // by const reference is someone else's and arrives const: left out (a
    // coroutine must not take Python objects by non-const reference).
    template <class... Params>
    explicit PromiseBase(Params&... params) {
        (see_parameter(params), ...);
    }
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;
    ~PromiseBase();

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    // Kept at once as the Python error it becomes.
    void unhandled_exception() noexcept;

    // Visits every Python object the frame owns where the collector can know
    // of it: the fields above, the parameters and the Locals.
    int traverse(visitproc visit, void* arg) const;

    void link(VisibleSlot* slot) noexcept;
    void unlink(VisibleSlot* slot) noexcept;

private:
    template <class P>
    void see_parameter(P& param) {
        if constexpr (std::is_base_of_v<nb::object, P> && !std::is_const_v<P>)
            remember_parameter(&param);
    }
    void remember_parameter(const nb::object* param);

    // Where the first parameters sit, as distances from the promise inside
    // the same frame; further ones get a slot in the visible list.
    static constexpr std::size_t inline_parameters = 2;
    std::uint8_t parameter_count_ = 0;
    std::array<std::int16_t, inline_parameters> parameter_offsets_{};
    VisibleSlot* visible_ = nullptr;  // newest first
};

// Holds the Python iterator of an awaitable: what `await x` iterates over.
nb::object await_iterator(nb::handle awaitable);

// The value that arrived at the suspension point `where` of the body running
// now; raises a thrown error, with the traceback entry of the function it
// arrived in.
nb::object take_delivered(const std::source_location& where);

// co_await on a Python awaitable at `where`: the driver runs the awaitable's
// iterator until it returns; its result or error comes back here. Kept to
// one field, as the frame holds one per await.
class PyAwaiter {
public:
    // The promise holds what is awaited from the start, where the cycle
    // collector can see it; a reference kept in the frame would hide it.
    PyAwaiter(PromiseBase& promise, nb::object awaitable, const std::source_location& where) : where_(where) {
        promise.awaited = await_iterator(awaitable);
    }
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    nb::object await_resume() { return take_delivered(where_); }

private:
    std::source_location where_;
};

// Drives one C++ coroutine frame. It sits in the head of the Python object
// that owns the frame, and the frame itself sits in the same allocation,
// `body_distance` bytes further on, as a Python coroutine's frame sits in
// its generator object: one block per coroutine, counted by tracemalloc.
class Frame {
public:
    enum class Kind : std::uint8_t { coroutine, async_generator };

    Frame(Kind kind, std::uint16_t body_distance) : body_distance_(body_distance), kind_(kind) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { destroy(); }

    // One `send` or `throw`: runs the coroutine until it next yields a value
    // to the event loop or to a generator's consumer, or ends.
    Step step(Input input);

    bool started() const { return started_; }
    Kind kind() const { return kind_; }
    // The iterator the body is suspended on, if any.
    nb::handle awaited() const { return done_ ? nb::handle() : nb::handle(promise().awaited); }
    bool running() const { return running_; }
    bool done() const { return done_; }
    // Suspended in an await: driving it from elsewhere would steal its results.
    bool awaiting() const { return !done_ && promise().awaited.is_valid(); }
    // Ends the coroutine without running it further (its locals are destroyed).
    void destroy();
    // Visits the Python objects the frame holds, for the cycle collector.
    int traverse(visitproc visit, void* arg);

    // Every bridge promise starts with its PromiseBase and has its alignment,
    // so the promise sits at the same place in every frame.
    PromiseBase& promise() const {
        return std::coroutine_handle<PromiseBase>::from_address(handle().address()).promise();
    }

    // From then on the Python object owns the frame: its memory goes with
    // the object. Before that, the Task or AsyncGen does, and destroying the
    // coroutine frees the block.
    void hand_to_object() { owned_by_object_ = true; }
    bool owned_by_object() const { return owned_by_object_; }

private:
    Step run(Input input);
    Step resume();
    Step finish();
    Step raised(CaughtError error) const;
    Step drive_awaited(Input& input);
    static Input outcome_as_input(Step sub);
    void deliver(Input input);

    std::coroutine_handle<> handle() const {
        return std::coroutine_handle<>::from_address(
            const_cast<char*>(reinterpret_cast<const char*>(this)) + body_distance_);
    }

    std::uint16_t body_distance_;
    Kind kind_;
    bool started_ = false;
    bool running_ = false;
    bool done_ = false;
    bool owned_by_object_ = false;
};

// The memory of a coroutine frame of `size` bytes: the tail of a new Python
// object of its kind (not yet tracked by the collector), whose head holds
// the Frame. Raises MemoryError as nb::python_error.
void* allocate_frame(Frame::Kind kind, std::size_t size);
// Frees the object around a frame that no Python object has taken over;
// nothing when one has (it is freed with the object).
void release_frame(Frame::Kind kind, void* body) noexcept;

// The promise parts that place a coroutine's frame in its Python object.
template <Frame::Kind kind>
struct FrameInObject {
    static void* operator new(std::size_t size) { return allocate_frame(kind, size); }
    static void operator delete(void* body, std::size_t) noexcept { release_frame(kind, body); }
};

// The bound function whose call made the frame's object, if one did (a Task
// awaited inside C++ has none).
nb::handle function_of(const Frame& frame);

// True when this thread's C stack is nearly used up: a call that would go
// deeper raises RecursionError instead.
bool c_stack_exhausted();

// Python's StopIteration carrying `value`, set as the current error. The
// instance is built explicitly so a tuple or an exception stays one value.
void set_stop_iteration(nb::handle value);

// Arguments of `throw(typ[, val[, tb]])` as one error object. Empty, with a
// TypeError set in Python, when the arguments themselves are wrong.
CaughtError error_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

}  // namespace detail
}  // namespace bridge
