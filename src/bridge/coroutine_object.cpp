// The Python coroutine object of a Task: `send`, `throw`, `close`,
// `__await__` and the `am_send` slot, with Python's semantics. `__await__`
// gives the object itself, so it has `__next__`; like a Python coroutine it
// has no `__iter__`, so it is no generator and `yield from` refuses it.
// collections.abc.Coroutine (and so asyncio.iscoroutine) recognises it by
// these methods.
#include <new>

#include <Python.h>
#include <structmember.h>

#include "python_type.hpp"

#include "task.hpp"

namespace bridge::detail {
namespace {

struct CoroutineObject {
    PyObject_HEAD
    Frame frame;
    PyObject* weakrefs;
};

CoroutineObject* as_coroutine(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

// Runs one step and turns its outcome into the iterator protocol's terms.
PySendResult send_step(PyObject* self, Input input, PyObject** out) {
    try {
        Step step = as_coroutine(self)->frame.step(std::move(input));
        switch (step.kind) {
            case Step::to_loop:
                *out = step.value.release().ptr();
                return PYGEN_NEXT;
            case Step::returned:
                *out = step.value.release().ptr();
                return PYGEN_RETURN;
            default:
                step.error.restore();
                *out = nullptr;
                return PYGEN_ERROR;
        }
    } catch (nb::python_error& e) {
        e.restore();
        *out = nullptr;
        return PYGEN_ERROR;
    }
}

// For `send`, `throw` and `__next__`: a return is StopIteration(value).
PyObject* as_iterator_result(PySendResult status, PyObject* out) {
    if (status == PYGEN_RETURN) {
        nb::object value = nb::steal(out);
        set_stop_iteration(value);
        return nullptr;
    }
    return out;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return send_step(self, Input::send(arg), out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out;
    PySendResult status = send_step(self, Input::send(Py_None), &out);
    if (status == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;  // plain exhaustion: StopIteration with no value
    }
    return as_iterator_result(status, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out;
    PySendResult status = send_step(self, Input::send(arg), &out);
    return as_iterator_result(status, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    CaughtError error = error_from_throw_args(args, nargs);
    if (!error)
        return nullptr;  // the arguments themselves were wrong
    PyObject* out;
    PySendResult status = send_step(self, Input::raise(std::move(error)), &out);
    return as_iterator_result(status, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    Frame& frame = as_coroutine(self)->frame;
    if (!frame.started() || frame.done()) {
        frame.destroy();
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out;
    PySendResult status = send_step(self, Input::raise(CaughtError::fetch()), &out);
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// A second awaiter would receive what the first one is waiting for.
PyObject* coro_await(PyObject* self) {
    if (as_coroutine(self)->frame.awaiting()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* coro_await_method(PyObject* self, PyObject*) { return coro_await(self); }

PyObject* coro_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->frame.running());
}

// Closing an abandoned, unfinished coroutine lets its C++ cleanup run, as
// Python does for its own coroutines.
void coro_finalize(PyObject* self) {
    Frame& frame = as_coroutine(self)->frame;
    if (!frame.started() || frame.done())
        return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* result = coro_close(self, nullptr);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return as_coroutine(self)->frame.traverse(visit, arg);
}

void coro_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    CoroutineObject* coro = as_coroutine(self);
    if (!finalize_for_dealloc(self, coro->weakrefs))
        return;
    coro->frame.~Frame();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {"__await__", coro_await_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* coroutine_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_am_await, reinterpret_cast<void*>(coro_await)},
            {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
            {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
            {Py_tp_methods, coro_methods},
            {Py_tp_getset, coro_getset},
            {Py_tp_members, coro_members},
            {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
            {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
            {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
            {0, nullptr},
        };
        return create_gc_type("tavelo_sync_agent.cpp_coroutine", sizeof(CoroutineObject), slots);
    }();
    return type;
}

}  // namespace

nb::object make_coroutine(std::coroutine_handle<> handle, PromiseBase& promise) {
    PyTypeObject* type = coroutine_type();
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        handle.destroy();
        throw nb::python_error();
    }
    CoroutineObject* coro = as_coroutine(self);
    new (&coro->frame) Frame(handle, promise, Frame::Kind::coroutine);
    coro->weakrefs = nullptr;
    return nb::steal(self);
}

}  // namespace bridge::detail
