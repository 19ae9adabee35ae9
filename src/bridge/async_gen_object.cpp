// The Python async generator object of an AsyncGen, and the awaitables that
// its `asend`, `athrow` and `aclose` return, with Python's semantics.
#include "async_gen.hpp"

#include "frame_object.hpp"
#include "python_type.hpp"

namespace bridge::detail {
namespace {

// The Python object around one coroutine frame. One step object at a time may drive it: start()
// sets running_async, finish() clears it, and a second step started in between gets a
// RuntimeError. The head must stay the first member, because as_gen casts a plain PyObject* to
// this struct.
struct AsyncGenObject {
    FrameObjectHead head;  // its origin_or_finalizer is the loop's finaliser
    bool hooks_done;
    bool running_async;   // an asend/athrow/aclose awaitable is under way
};

AsyncGenObject* as_gen(PyObject* self) { return reinterpret_cast<AsyncGenObject*>(self); }

// What an asend/athrow/aclose awaitable does with the generator.
enum class Mode { send, raise, close };

// One awaitable made by asend, __anext__, athrow or aclose. It holds its own references to the
// generator and to first, so both outlive the call that made it; step_clear can null them when the
// garbage collector breaks a cycle.
struct GenStepObject {
    PyObject_HEAD
    PyObject* gen;
    Mode mode;
    PyObject* first;  // the value to send, or the exception to throw in
    // Goes forward only, and iterating is skipped when start() refuses the step or close() comes
    // first. While iterating, the step owns the generator's running_async flag.
    enum { fresh, iterating, finished } state;
};

GenStepObject* as_step(PyObject* self) { return reinterpret_cast<GenStepObject*>(self); }

bool init_hooks(PyObject* gen);

void finish(GenStepObject* step) {
    // A step that never got to iterate must not clear the flag: if step A is running and step B is
    // refused, finish(B) leaves A's claim intact.
    if (step->state == GenStepObject::iterating)
        as_gen(step->gen)->running_async = false;
    step->state = GenStepObject::finished;
}

// Mode::send covers both asend() and __anext__, so either one is reported as anext().
const char* already_running_message(Mode mode) {
    switch (mode) {
        case Mode::send: return "anext(): asynchronous generator is already running";
        case Mode::raise: return "athrow(): asynchronous generator is already running";
        default: return "aclose(): asynchronous generator is already running";
    }
}

// Starts an awaitable's work on the generator; one at a time, as in Python.
bool start(GenStepObject* step) {
    AsyncGenObject* gen = as_gen(step->gen);
    if (gen->running_async) {
        // A refused step is spent: awaiting it again gives the reuse error, even after the other
        // step has ended.
        step->state = GenStepObject::finished;
        PyErr_SetString(PyExc_RuntimeError, already_running_message(step->mode));
        return false;
    }
    // Claimed before the hooks run, since firstiter is Python code that could try to start another
    // step. If init_hooks fails the claim stays set, so the caller must then call finish().
    step->state = GenStepObject::iterating;
    gen->running_async = true;
    return init_hooks(step->gen);
}

PyTypeObject* gen_step_type();

// Tells the running event loop about the generator, once, as Python does at
// its first iteration; the loop's finaliser later closes an abandoned one.
bool init_hooks(PyObject* gen) {
    AsyncGenObject* g = as_gen(gen);
    if (g->hooks_done)
        return true;
    // Set first, so a hook that fails is not called again by the next step.
    g->hooks_done = true;
    try {
        nb::object hooks = nb::module_::import_("sys").attr("get_asyncgen_hooks")();
        nb::object firstiter = hooks[0], finalizer = hooks[1];
        // The head takes over this reference, and does so before firstiter runs; gen_finalize
        // later gives it up.
        if (!finalizer.is_none())
            g->head.origin_or_finalizer = finalizer.release().ptr();
        if (!firstiter.is_none())
            firstiter(nb::handle(gen));
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

// Only records what to do: nothing of the generator runs until the result is awaited. Returns a
// new reference, or nullptr with a Python error set.
PyObject* new_step(PyObject* gen, Mode mode, PyObject* first) {
    PyTypeObject* type;
    // Creating the type can throw, and a C++ exception must not pass through the interpreter's C
    // code that calls these methods.
    try {
        type = gen_step_type();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    GenStepObject* step = as_step(self);
    step->gen = Py_NewRef(gen);
    step->mode = mode;
    step->first = Py_XNewRef(first);
    step->state = GenStepObject::fresh;
    return self;
}

// Maps one step of the generator to the awaitable's iterator protocol.
PySendResult finish_awaitable(GenStepObject* self, Step step, PyObject** out) {
    *out = nullptr;
    // The coroutine awaits something: the value goes up to the event loop and this awaitable stays
    // iterating, so the generator remains marked as running.
    if (step.kind == Step::to_loop) {
        *out = step.value.release().ptr();
        return PYGEN_NEXT;
    }
    // Any other kind ends this awaitable. After generated, the coroutine itself is only suspended
    // at its co_yield, and a new awaitable can resume it.
    finish(self);
    bool closing = self->mode == Mode::close;
    switch (step.kind) {
        case Step::generated:
            if (closing) {
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            *out = step.value.release().ptr();
            // PYGEN_RETURN makes the value the result of the await: after co_yield 5, awaiting
            // asend(None) gives 5.
            return PYGEN_RETURN;
        case Step::returned:
            if (closing) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        default: {
            CaughtError& error = step.error;
            // A body that lets the thrown GeneratorExit escape has closed as asked, so aclose()
            // gives None. Another error, such as a ValueError from its cleanup, reaches the
            // awaiter.
            if (closing && (error.matches(PyExc_GeneratorExit) ||
                            error.matches(PyExc_StopAsyncIteration))) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            error.restore();
            return PYGEN_ERROR;
        }
    }
}

// The one path by which send, next, throw and the finaliser advance a step. A fresh step first
// claims the generator and picks its own input; later calls pass the driver's input on to the
// frame, until finish_awaitable ends the step.
PySendResult run_step(PyObject* self_obj, Input input, PyObject** out) {
    GenStepObject* self = as_step(self_obj);
    *out = nullptr;
    if (self->state == GenStepObject::finished || !self->gen) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited asend()/athrow()/aclose()");
        return PYGEN_ERROR;
    }
    Frame& frame = as_gen(self->gen)->head.frame;
    if (self->state == GenStepObject::fresh) {
        if (!start(self)) {
            // Two failures end here. If the generator was busy, finish() leaves the other step's
            // claim alone; if a hook raised, it gives up the claim just made.
            finish(self);
            return PYGEN_ERROR;
        }
        // aclose() on a generator that never started drops the frame without running its body, so
        // GeneratorExit is not delivered to it.
        if (frame.done() || (self->mode == Mode::close && !frame.started())) {
            frame.destroy();
            finish(self);
            // An ended generator: athrow and aclose give None, anext stops.
            if (self->mode != Mode::send) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (!input.error) {
            if (self->mode == Mode::send) {
                // An await begins by sending None, which is replaced here: for asend(7) the driver
                // sends None and the generator receives 7.
                input = Input::send(self->first);
            } else {
                input = Input::raise(CaughtError::of(self->first));
            }
        }
    }
    try {
        return finish_awaitable(self, frame.step(std::move(input)), out);
    } catch (nb::python_error& e) {
        // The claim must be given up on this path too, or later awaitables would be refused as
        // already running.
        finish(self);
        e.restore();
        return PYGEN_ERROR;
    }
}

// Hands status and value to the interpreter directly, with no need to signal a result through
// StopIteration.
PySendResult step_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return run_step(self, Input::send(arg), out);
}

PyObject* step_send(PyObject* self, PyObject* arg) {
    PyObject* out;
    PySendResult status = run_step(self, Input::send(arg), &out);
    return as_iterator_result(status, out);
}

PyObject* step_iternext(PyObject* self) { return step_send(self, Py_None); }

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    CaughtError error = error_from_throw_args(args, nargs);
    if (!error)
        return nullptr;
    if (as_step(self)->state == GenStepObject::fresh) {
        // Thrown into an awaitable that never ran: it goes to the generator.
        if (!start(as_step(self))) {
            finish(as_step(self));
            return nullptr;
        }
    }
    PyObject* out;
    PySendResult status = run_step(self, Input::raise(std::move(error)), &out);
    return as_iterator_result(status, out);
}

// Only marks the step finished: nothing is thrown into the coroutine, which stays where it is
// suspended. The generator is free for a new awaitable, while this one can no longer be sent to.
PyObject* step_close(PyObject* self, PyObject*) {
    finish(as_step(self));
    Py_RETURN_NONE;
}

PyObject* return_self(PyObject* self) { return Py_NewRef(self); }
PyObject* return_self_method(PyObject* self, PyObject*) { return Py_NewRef(self); }

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, so the collector has to see that
    // one as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_step(self)->gen);
    Py_VISIT(as_step(self)->first);
    return 0;
}

int step_clear(PyObject* self) {
    Py_CLEAR(as_step(self)->gen);
    Py_CLEAR(as_step(self)->first);
    return 0;
}

void step_dealloc(PyObject* self) { dealloc_cleared(self, step_clear); }

// Must live as long as the type, whose method descriptors point into this table.
PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, PyDoc_STR("send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration.")},
    {"close", step_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside generator.")},
    {"__await__", return_self_method, METH_NOARGS, PyDoc_STR("Return an iterator to be used in await expression.")},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* gen_step_type() {
    // Made on first use. If creation throws, the static stays uninitialised and the next call
    // tries again.
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_am_await, reinterpret_cast<void*>(return_self)},
            {Py_am_send, reinterpret_cast<void*>(step_am_send)},
            {Py_tp_iter, reinterpret_cast<void*>(return_self)},
            {Py_tp_iternext, reinterpret_cast<void*>(step_iternext)},
            {Py_tp_methods, step_methods},
            {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(step_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
            {0, nullptr},
        };
        return create_gc_type("tavelo_sync_agent.cpp_async_generator_step", sizeof(GenStepObject), slots);
    }();
    return type;
}

// ---- the generator object ----

PyObject* gen_asend(PyObject* self, PyObject* value) { return new_step(self, Mode::send, value); }
PyObject* gen_anext(PyObject* self) { return new_step(self, Mode::send, Py_None); }

PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // The arguments are checked at the call, not at the await, so bad ones fail right away.
    CaughtError error = error_from_throw_args(args, nargs);
    if (!error)
        return nullptr;
    // new_step takes its own reference, so the exception survives the end of the local error.
    return new_step(self, Mode::raise, error.value().ptr());
}

PyObject* gen_aclose(PyObject* self, PyObject*) {
    nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit.is_valid())
        return nullptr;
    return new_step(self, Mode::close, exit.ptr());
}

// As in Python, true while an asend/athrow/aclose awaitable is under way.
PyObject* gen_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running_async); }



// An abandoned generator that is still suspended: the event loop's finaliser
// schedules its aclose(); without one, closing it is tried synchronously.
void gen_finalize(PyObject* self) {
    AsyncGenObject* g = as_gen(self);
    // With no body suspended midway, there is no cleanup code to run.
    if (!g->head.frame.started() || g->head.frame.done())
        return;
    // Finalisation can happen while another exception is in flight; it is set aside here and put
    // back on return.
    nb::error_scope keep_error;
    if (g->head.origin_or_finalizer) {
        nb::object finalizer = nb::steal(std::exchange(g->head.origin_or_finalizer, nullptr));
        // The hook gets the generator itself and may keep a reference, which brings the object
        // back to life until its aclose() has run.
        PyObject* result = PyObject_CallOneArg(finalizer.ptr(), self);
        if (result)
            Py_DECREF(result);
        else
            PyErr_WriteUnraisable(self);
        return;
    }
    nb::object closing = nb::steal(gen_aclose(self, nullptr));
    PyObject* out = nullptr;
    // Without a loop a single step is all that can be done. Cleanup that never suspends completes
    // in it; cleanup that awaits gives PYGEN_NEXT, which counts as a failed close below.
    PySendResult status = closing.is_valid() ? run_step(closing.ptr(), Input::send(Py_None), &out) : PYGEN_ERROR;
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        status = PYGEN_ERROR;
    }
    // A finaliser has no caller to raise to, so the error is reported and cleared.
    if (status == PYGEN_ERROR)
        PyErr_WriteUnraisable(self);
    else
        Py_XDECREF(out);
}

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, PyDoc_STR("asend(v) -> send 'v' in generator.")},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL,
     PyDoc_STR("athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator.")},
    {"aclose", gen_aclose, METH_NOARGS, PyDoc_STR("aclose() -> raise GeneratorExit inside generator.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* async_gen_type() {
    static PyTypeObject* type = create_frame_object_type(
        "tavelo_sync_agent.cpp_async_generator", sizeof(AsyncGenObject), Frame::Kind::async_generator,
        {slot(Py_am_aiter, return_self), slot(Py_am_anext, gen_anext), {Py_tp_methods, gen_methods},
         slot(Py_tp_finalize, gen_finalize)},
        {"ag_running", gen_running, nullptr, nullptr, nullptr});
    return type;
}

nb::object make_async_gen(std::coroutine_handle<> handle, PromiseBase&) {
    nb::object self = new_frame_object(async_gen_type(), handle);
    // Wrapping asks for no hooks: the ones that apply are those in force when the first awaitable
    // runs.
    as_gen(self.ptr())->hooks_done = false;
    as_gen(self.ptr())->running_async = false;
    return self;
}

}  // namespace bridge::detail
