#include "frame.hpp"

#include <new>

#include "oslayer.hpp"

#include "builtins.hpp"
#include "local.hpp"
#include "module_globals.hpp"
#include "traceback_entry.hpp"

namespace bridge::detail {

namespace {

// The frame of the coroutine whose body runs on this thread now: where a
// bridge::Local made by that body registers, and whose function an error
// arriving at one of its awaits passes through.
// (Initial-exec: a module's thread-locals are reached without a call.)
[[gnu::tls_model("initial-exec")]] thread_local Frame* running_frame = nullptr;

class RunningFrame {
public:
    explicit RunningFrame(Frame* frame) : previous_(std::exchange(running_frame, frame)) {}
    ~RunningFrame() { running_frame = previous_; }
    RunningFrame(const RunningFrame&) = delete;
    RunningFrame& operator=(const RunningFrame&) = delete;

private:
    Frame* previous_;
};

// The lowest address this thread's stack may grow to before a call into
// Python or a C++ frame counts as too deep. The margin leaves room for the
// Python and C++ code that runs between two checks.
constexpr std::size_t stack_margin = 256 * 1024;

char* compute_stack_floor() {
    oslayer::StackBounds stack = oslayer::current_thread_stack();
    if (!stack.low || static_cast<std::size_t>(stack.high - stack.low) <= 2 * stack_margin)
        return nullptr;
    return stack.low + stack_margin;
}

}  // namespace

// Null until computed; the lowest address when the stack's extent is unknown.
[[gnu::tls_model("initial-exec")]] static thread_local char* stack_floor = nullptr;

bool c_stack_exhausted() {
    if (!stack_floor) [[unlikely]] {
        char* floor = compute_stack_floor();
        stack_floor = floor ? floor : reinterpret_cast<char*>(1);
    }
    char here;
    return &here < stack_floor;
}

void PromiseBase::remember_parameter(const nb::object* param) {
    std::ptrdiff_t offset = reinterpret_cast<const char*>(param) - reinterpret_cast<const char*>(this);
    if (parameter_count_ < inline_parameters && offset >= INT16_MIN && offset <= INT16_MAX) {
        parameter_offsets_[parameter_count_++] = static_cast<std::int16_t>(offset);
        return;
    }
    auto* slot = new VisibleSlot{param, nullptr, nullptr, true};
    link(slot);
}

PromiseBase::~PromiseBase() {
    // The Locals of the body are gone by now: what is left are parameter slots.
    while (VisibleSlot* slot = visible_) {
        unlink(slot);
        if (slot->owned_by_promise)
            delete slot;
    }
}

void PromiseBase::link(VisibleSlot* slot) noexcept {
    slot->previous = nullptr;
    slot->next = visible_;
    if (visible_)
        visible_->previous = slot;
    visible_ = slot;
}

void PromiseBase::unlink(VisibleSlot* slot) noexcept {
    if (slot->previous)
        slot->previous->next = slot->next;
    else
        visible_ = slot->next;
    if (slot->next)
        slot->next->previous = slot->previous;
}

void PromiseBase::unhandled_exception() noexcept {
    produced = nb::borrow(to_python_error(std::current_exception()).value());
    failed = true;
}

int PromiseBase::traverse(visitproc visit, void* arg) const {
    Py_VISIT(awaited.ptr());
    Py_VISIT(produced.ptr());
    Py_VISIT(delivered.ptr());
    Py_VISIT(handled.ptr());
    const char* base = reinterpret_cast<const char*>(this);
    for (std::uint8_t i = 0; i < parameter_count_; ++i)
        Py_VISIT(reinterpret_cast<const nb::object*>(base + parameter_offsets_[i])->ptr());
    for (const VisibleSlot* slot = visible_; slot; slot = slot->next)
        Py_VISIT(slot->target->ptr());
    return 0;
}

nb::object take_delivered(const std::source_location& where) {
    PromiseBase& promise = running_frame->promise();
    if (promise.delivered_error) [[unlikely]] {
        promise.delivered_error = false;
        CaughtError error = CaughtError::of(std::move(promise.delivered));
        // As Python adds the frame an error passes through, whether the body
        // then handles the error or not.
        add_traceback_entry(error.value(), function_of(*running_frame), &where);
        error.rethrow();
    }
    return std::move(promise.delivered);
}

nb::object await_iterator(nb::handle awaitable) {
    PyObject* obj = awaitable.ptr();
    if (PyCoro_CheckExact(obj))
        return nb::borrow(awaitable);
    // A generator decorated with types.coroutine may be awaited as is; its
    // flag is read from the generator's own struct, as Python does.
    if (PyGen_CheckExact(obj) &&
        reinterpret_cast<PyGenObject*>(obj)->gi_code->co_flags & CO_ITERABLE_COROUTINE)
        return nb::borrow(awaitable);
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (am && am->am_await) {
        nb::object iterator = nb::steal(am->am_await(obj));
        if (!iterator.is_valid())
            throw nb::python_error();
        if (PyCoro_CheckExact(iterator.ptr()) || !PyIter_Check(iterator.ptr())) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(iterator.ptr())->tp_name);
            throw nb::python_error();
        }
        return iterator;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(obj)->tp_name);
    throw nb::python_error();
}

namespace {

Step from_send_result(PySendResult status, PyObject* out) {
    switch (status) {
        case PYGEN_NEXT: return Step{Step::to_loop, nb::steal(out), {}};
        case PYGEN_RETURN: return Step{Step::returned, nb::steal(out), {}};
        default: return Step{Step::raised, {}, CaughtError::fetch()};
    }
}

// The result of calling a sub-iterator's `throw` or `close` method: a value
// is a yield; StopIteration is its return.
Step from_call_result(PyObject* out) {
    if (out)
        return Step{Step::to_loop, nb::steal(out), {}};
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        CaughtError stop = CaughtError::fetch();
        return Step{Step::returned, stop.value().attr("value"), {}};
    }
    return Step{Step::raised, {}, CaughtError::fetch()};
}

// Passes a send or a throw on to the iterator being awaited, as `yield from`
// does: GeneratorExit closes the iterator and is then raised in the awaiting
// coroutine itself; other errors go to the iterator's own `throw`.
Step pass_into(nb::handle iterator, Input& input) {
    if (!input.error) {
        PyObject* out = nullptr;
        PySendResult status = PyIter_Send(iterator.ptr(), input.value.ptr(), &out);
        return from_send_result(status, out);
    }
    CaughtError& error = input.error;
    try {
        if (error.matches(PyExc_GeneratorExit)) {
            if (std::optional<nb::object> close = find_attribute(iterator, interned("close")))
                (*close)();
            return Step{Step::raised, {}, std::move(error)};
        }
        std::optional<nb::object> throw_method = find_attribute(iterator, interned("throw"));
        if (!throw_method)
            return Step{Step::raised, {}, std::move(error)};
        return from_call_result(PyObject_CallOneArg(throw_method->ptr(), error.value().ptr()));
    } catch (nb::python_error& e) {
        return Step{Step::raised, {}, CaughtError(e)};
    }
}

// Makes `promise.handled` the exception being handled while Python code runs
// on the coroutine's behalf, as Python does for a coroutine inside `except`.
class HandledScope {
public:
    explicit HandledScope(const nb::object& handled) {
        if (handled.is_valid())
            handling_.emplace(CaughtError::of(handled));
    }

private:
    std::optional<Handling> handling_;
};

class RunningFlag {
public:
    explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }

private:
    bool& flag_;
};

}  // namespace

// Deep chains of C++ coroutines awaiting each other recurse through this
// function: Python's recursion limit applies, as it does to its own. A C++
// level takes more C stack than a Python one, so under a raised limit the
// stack itself is checked too: RecursionError, never a crash.
//
// On every step, so the count is kept in the thread state directly, as
// Python's own inline check does; at the limit Python's check itself decides
// and raises. (Python 3.12 split the counter: its public calls serve there.)
class RecursionGuard {
public:
    RecursionGuard() {
        if (c_stack_exhausted()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a C++ coroutine");
            throw nb::python_error();
        }
#if PY_VERSION_HEX < 0x030C0000
        thread_ = PyThreadState_Get();
        if (thread_->recursion_remaining > 0) {
            --thread_->recursion_remaining;
            return;
        }
#endif
        if (Py_EnterRecursiveCall(" in a C++ coroutine"))
            throw nb::python_error();
    }
    ~RecursionGuard() {
#if PY_VERSION_HEX < 0x030C0000
        ++thread_->recursion_remaining;
#else
        Py_LeaveRecursiveCall();
#endif
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyThreadState* thread_ = nullptr;
#endif
};

Step Frame::step(Input input) {
    if (running_) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        throw nb::python_error();
    }
    if (done()) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        throw nb::python_error();
    }
    RecursionGuard recursion;
    RunningFlag running(running_);
    return run(std::move(input));
}

Step Frame::run(Input input) {
    if (!started_) {
        if (input.error) {
            // Raised before the body ever ran, as for a fresh Python coroutine.
            destroy();
            return raised(std::move(input.error));
        }
        if (input.value.is_valid() && !input.value.is_none()) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            throw nb::python_error();
        }
        started_ = true;
    } else {
        if (promise().awaited.is_valid()) {
            Step sub = drive_awaited(input);
            if (sub.kind == Step::to_loop)
                return sub;
            input = outcome_as_input(std::move(sub));
        }
        deliver(std::move(input));
    }
    for (;;) {
        Step next = resume();
        if (next.kind != Step::awaiting)
            return next;
        Input none = Input::send(Py_None);
        Step sub = drive_awaited(none);
        if (sub.kind == Step::to_loop)
            return sub;
        deliver(outcome_as_input(std::move(sub)));
    }
}

// An error leaving the body. StopIteration (and, for async generators,
// StopAsyncIteration) would read as the end of iteration to whoever drives
// it, so Python replaces it with a RuntimeError, and so does the bridge.
Step Frame::raised(CaughtError error) const {
    add_leaving_entry(error.value(), function_of(*this));
    const char* message = nullptr;
    if (error.matches(PyExc_StopIteration))
        message = kind_ == Kind::coroutine ? "coroutine raised StopIteration"
                                           : "async generator raised StopIteration";
    else if (kind_ == Kind::async_generator && error.matches(PyExc_StopAsyncIteration))
        message = "async generator raised StopAsyncIteration";
    if (!message)
        return Step{Step::raised, {}, std::move(error)};
    PyErr_SetString(PyExc_RuntimeError, message);
    CaughtError replacing = CaughtError::fetch();
    PyException_SetCause(replacing.value().ptr(), Py_NewRef(error.value().ptr()));
    PyException_SetContext(replacing.value().ptr(), Py_NewRef(error.value().ptr()));
    return Step{Step::raised, {}, std::move(replacing)};
}

Step Frame::drive_awaited(Input& input) {
    Step sub;
    {
        HandledScope scope(promise().handled);
        sub = pass_into(promise().awaited, input);
    }
    if (sub.kind != Step::to_loop)
        promise().awaited.reset();
    return sub;
}

Input Frame::outcome_as_input(Step sub) {
    return sub.error ? Input::raise(std::move(sub.error)) : Input{std::move(sub.value), {}};
}

void Frame::deliver(Input input) {
    PromiseBase& target = promise();
    target.delivered_error = static_cast<bool>(input.error);
    target.delivered = target.delivered_error ? nb::borrow(input.error.value()) : std::move(input.value);
}

// Resumes the body until it suspends or ends.
Step Frame::resume() {
    {
        RunningFrame running(this);
        handle().resume();
    }
    if (handle().done())
        return finish();
    if (promise().has_generated) {
        promise().has_generated = false;
        return Step{Step::generated, std::move(promise().produced), {}};
    }
    return Step{Step::awaiting, {}, {}};
}

Step Frame::finish() {
    PromiseBase& ended = promise();
    Step end = ended.failed ? raised(CaughtError::of(ended.produced))
                            : Step{Step::returned, std::move(ended.produced), {}};
    if (!end.error && !end.value.is_valid())
        end.value = nb::none();
    destroy();
    return end;
}

void Frame::destroy() {
    if (!done_) {
        // Locals of the body may release Python objects: marked ended before
        // that, so a re-entrant look at the frame sees it ended.
        done_ = true;
        handle().destroy();
    }
}

int Frame::traverse(visitproc visit, void* arg) {
    return done_ ? 0 : promise().traverse(visit, arg);
}

void set_stop_iteration(nb::handle value) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

CaughtError error_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return {};
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return {};
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return {};
        }
        val = typ;
        typ = reinterpret_cast<PyObject*>(Py_TYPE(typ));
    } else if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return {};
    }
    // nanobind normalises the (type, value, traceback) triple when it fetches it.
    PyErr_Restore(Py_NewRef(typ), val == Py_None ? nullptr : Py_NewRef(val),
                  tb == Py_None ? nullptr : Py_NewRef(tb));
    return CaughtError::fetch();
}

}  // namespace bridge::detail

namespace bridge {

void Local::attach() {
    if (!detail::running_frame)
        return;
    owner_ = &detail::running_frame->promise();
    slot_.target = this;
    owner_->link(&slot_);
}

void Local::detach() noexcept {
    if (owner_)
        owner_->unlink(&slot_);
}

}  // namespace bridge
