#include "frame.hpp"

#include <pthread.h>

#include <new>

#include "builtins.hpp"
#include "local.hpp"
#include "module_globals.hpp"

namespace bridge::detail {

namespace {

// The promise of the coroutine whose body runs on this thread now: where a
// bridge::Local made by that body registers.
// (Initial-exec: a module's thread-locals are reached without a call.)
[[gnu::tls_model("initial-exec")]] thread_local PromiseBase* running_promise = nullptr;

class RunningPromise {
public:
    explicit RunningPromise(PromiseBase* promise) : previous_(std::exchange(running_promise, promise)) {}
    ~RunningPromise() { running_promise = previous_; }
    RunningPromise(const RunningPromise&) = delete;
    RunningPromise& operator=(const RunningPromise&) = delete;

private:
    PromiseBase* previous_;
};

// The lowest address this thread's stack may grow to before a call into
// Python or a C++ frame counts as too deep. The margin leaves room for the
// Python and C++ code that runs between two checks.
constexpr std::size_t stack_margin = 256 * 1024;

char* compute_stack_floor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return nullptr;
    void* base = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    if (failed || size <= 2 * stack_margin)
        return nullptr;
    return static_cast<char*>(base) + stack_margin;
}

}  // namespace

[[gnu::tls_model("initial-exec")]] static thread_local char* stack_floor = nullptr;
[[gnu::tls_model("initial-exec")]] static thread_local bool stack_floor_known = false;

bool c_stack_exhausted() {
    if (!stack_floor_known) {
        stack_floor = compute_stack_floor();
        stack_floor_known = true;
    }
    char here;
    return stack_floor && &here < stack_floor;
}

void PromiseBase::remember_parameter(const nb::object* param) {
    std::ptrdiff_t offset = reinterpret_cast<const char*>(param) - reinterpret_cast<const char*>(this);
    if (parameter_count_ < inline_parameters && offset >= INT16_MIN && offset <= INT16_MAX) {
        parameter_offsets_[parameter_count_++] = static_cast<std::int16_t>(offset);
        return;
    }
    if (!more_parameters_)
        more_parameters_ = std::make_unique<std::vector<const nb::object*>>();
    more_parameters_->push_back(param);
}

int PromiseBase::traverse(visitproc visit, void* arg) const {
    Py_VISIT(awaited.ptr());
    Py_VISIT(generated.ptr());
    Py_VISIT(result.ptr());
    Py_VISIT(delivered.ptr());
    Py_VISIT(handled.ptr());
    const char* base = reinterpret_cast<const char*>(this);
    for (std::uint8_t i = 0; i < parameter_count_; ++i)
        Py_VISIT(reinterpret_cast<const nb::object*>(base + parameter_offsets_[i])->ptr());
    if (more_parameters_)
        for (const nb::object* param : *more_parameters_)
            Py_VISIT(param->ptr());
    for (const Local* local = locals; local; local = local->next_)
        Py_VISIT(local->ptr());
    return 0;
}

void* PromiseBase::operator new(std::size_t size) {
    void* frame = PyMem_Malloc(size);
    if (!frame)
        throw std::bad_alloc();
    return frame;
}

void PromiseBase::operator delete(void* frame, std::size_t) noexcept { PyMem_Free(frame); }

nb::object PromiseBase::take_delivered() {
    if (thrown) {
        CaughtError error = std::move(thrown);
        thrown = {};
        error.rethrow();
    }
    return std::move(delivered);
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
class RecursionGuard {
public:
    RecursionGuard() {
        if (c_stack_exhausted()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a C++ coroutine");
            throw nb::python_error();
        }
        if (Py_EnterRecursiveCall(" in a C++ coroutine"))
            throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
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
        if (promise_->awaited.is_valid()) {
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
        Step sub = drive_awaited(Input::send(Py_None));
        if (sub.kind == Step::to_loop)
            return sub;
        deliver(outcome_as_input(std::move(sub)));
    }
}

// An error leaving the body. StopIteration (and, for async generators,
// StopAsyncIteration) would read as the end of iteration to whoever drives
// it, so Python replaces it with a RuntimeError, and so does the bridge.
Step Frame::raised(CaughtError error) const {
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

Step Frame::drive_awaited(Input input) {
    Step sub;
    {
        HandledScope scope(promise_->handled);
        sub = pass_into(promise_->awaited, input);
    }
    if (sub.kind != Step::to_loop)
        promise_->awaited.reset();
    return sub;
}

Input Frame::outcome_as_input(Step sub) {
    return sub.error ? Input::raise(std::move(sub.error)) : Input::send(sub.value);
}

void Frame::deliver(Input input) {
    promise_->delivered = std::move(input.value);
    promise_->thrown = std::move(input.error);
}

// Resumes the body until it suspends or ends.
Step Frame::resume() {
    {
        RunningPromise running(promise_);
        handle_.resume();
    }
    if (handle_.done())
        return finish();
    if (promise_->has_generated) {
        promise_->has_generated = false;
        return Step{Step::generated, std::move(promise_->generated), {}};
    }
    return Step{Step::awaiting, {}, {}};
}

Step Frame::finish() {
    Step end = promise_->failure ? raised(to_python_error(promise_->failure))
                                 : Step{Step::returned, std::move(promise_->result), {}};
    if (!end.error && !end.value.is_valid())
        end.value = nb::none();
    destroy();
    return end;
}

void Frame::destroy() {
    if (handle_) {
        // Locals of the body may release Python objects: keep the handle
        // cleared before that, so a re-entrant look at the frame sees it ended.
        std::coroutine_handle<> handle = handle_;
        handle_ = nullptr;
        handle.destroy();
    }
}

int Frame::traverse(visitproc visit, void* arg) {
    return handle_ ? promise_->traverse(visit, arg) : 0;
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
    owner_ = detail::running_promise;
    if (!owner_)
        return;
    next_ = owner_->locals;
    if (next_)
        next_->previous_ = this;
    owner_->locals = this;
}

void Local::detach() noexcept {
    if (!owner_)
        return;
    if (previous_)
        previous_->next_ = next_;
    else
        owner_->locals = next_;
    if (next_)
        next_->previous_ = previous_;
}

}  // namespace bridge
