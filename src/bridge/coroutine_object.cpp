// The Python coroutine object of a Task: `send`, `throw`, `close`,
// `__await__` and the `am_send` slot, with Python's semantics. `__await__`
// gives the object itself, so it has `__next__`; like a Python coroutine it
// has no `__iter__`, so it is no generator and `yield from` refuses it.
// collections.abc.Coroutine (and so asyncio.iscoroutine) recognises it by
// these methods.
#include <Python.h>

#include "frame_object.hpp"
#include "task.hpp"

namespace bridge::detail {
namespace {

Frame& frame_of(PyObject* self) { return head_of(self)->frame; }

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return send_step(frame_of(self), Input::send(arg), out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out;
    PySendResult status = send_step(frame_of(self), Input::send(Py_None), &out);
    if (status == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;  // plain exhaustion: StopIteration with no value
    }
    return as_iterator_result(status, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out;
    PySendResult status = send_step(frame_of(self), Input::send(arg), &out);
    return as_iterator_result(status, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    CaughtError error = error_from_throw_args(args, nargs);
    if (!error)
        return nullptr;  // the arguments themselves were wrong
    PyObject* out;
    PySendResult status = send_step(frame_of(self), Input::raise(std::move(error)), &out);
    return as_iterator_result(status, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    Frame& frame = frame_of(self);
    if (!frame.started() || frame.done()) {
        frame.destroy();
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out;
    PySendResult status = send_step(frame, Input::raise(CaughtError::fetch()), &out);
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
    if (frame_of(self).awaiting()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* coro_await_method(PyObject* self, PyObject*) { return coro_await(self); }

PyObject* coro_running(PyObject* self, void*) { return PyBool_FromLong(frame_of(self).running()); }

// As Python's: warns through warnings._warn_unawaited_coroutine (which adds
// where the coroutine was made, when that is tracked), else directly.
void warn_never_awaited(PyObject* self) {
    bool warned = false;
    nb::object warnings = nb::steal(PyImport_ImportModule("warnings"));
    if (warnings.is_valid()) {
        nb::object warn = nb::steal(PyObject_GetAttrString(warnings.ptr(), "_warn_unawaited_coroutine"));
        if (warn.is_valid()) {
            nb::object result = nb::steal(PyObject_CallOneArg(warn.ptr(), self));
            warned = result.is_valid() || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        }
    }
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(self);
    if (warned)
        return;
    nb::object qualname = nb::steal(get_qualname(self, nullptr));
    if (!qualname.is_valid() ||
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname.ptr()) < 0)
        PyErr_WriteUnraisable(self);
}

// A coroutine dropped before it ever ran warns, as Python's does; closing an
// abandoned, unfinished one lets its C++ cleanup run.
void coro_finalize(PyObject* self) {
    Frame& frame = frame_of(self);
    if (frame.done())
        return;
    nb::error_scope keep_error;
    if (!frame.started()) {
        warn_never_awaited(self);
        return;
    }
    PyObject* result = coro_close(self, nullptr);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(self);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
               "iterated value or raise\nStopIteration.")},
    {"close", coro_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {"__await__", coro_await_method, METH_NOARGS, PyDoc_STR("Return an iterator to be used in await expression.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No tp_iter: like Python's, the object is no iterator of its own.
PyTypeObject* coroutine_type() {
    static PyTypeObject* type = create_frame_object_type(
        "tavelo_sync_agent.cpp_coroutine", sizeof(FrameObjectHead), Frame::Kind::coroutine,
        {slot(Py_am_await, coro_await), slot(Py_am_send, coro_am_send), slot(Py_tp_iternext, coro_iternext),
         {Py_tp_methods, coro_methods}, slot(Py_tp_finalize, coro_finalize)},
        {"cr_running", coro_running, nullptr, nullptr, nullptr});
    return type;
}

nb::object make_coroutine(std::coroutine_handle<> handle, PromiseBase&) {
    return new_frame_object(coroutine_type(), handle);
}

}  // namespace bridge::detail
