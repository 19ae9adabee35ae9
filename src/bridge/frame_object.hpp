// What the Python coroutine and async generator objects share: their common
// head (the frame, the names, the code of the function that made them), its
// creation and destruction, and the attributes Python's own objects have
// (`__name__`, `__qualname__`, `cr_code`/`ag_code`, `cr_frame`/`ag_frame`,
// `cr_await`/`ag_await`, `cr_suspended`/`ag_suspended`, `cr_origin`).
//
// A C++ frame is no Python frame: the `*_frame` attribute is a frame object
// made for the function's code on first look (so `inspect` can tell a created
// coroutine from a closed one), never the live state of the C++ body; its
// line is the definition's.
#pragma once

#include <Python.h>

#include "frame.hpp"

namespace bridge::detail {

struct FrameObjectHead {
    PyObject_HEAD
    Frame frame;
    PyObject* function;      // the bound function that made it, or null
    PyObject* name;          // set by assignment; else the function's
    PyObject* qualname;
    PyObject* frame_object;  // made on first look at *_frame
    PyObject* origin;        // where it was made, when Python tracks that
    PyObject* weakrefs;
};

inline FrameObjectHead* head_of(PyObject* self) { return reinterpret_cast<FrameObjectHead*>(self); }

// A new object of `type` (whose struct starts with the head) owning the
// frame; `handle` is destroyed if that fails.
PyObject* new_frame_object(PyTypeObject* type, std::coroutine_handle<> handle, PromiseBase& promise,
                           Frame::Kind kind);
// Releases the head's references and the frame; the caller frees the object.
void clear_head(PyObject* self);
int traverse_head(PyObject* self, visitproc visit, void* arg);

// Runs one step and turns its outcome into the iterator protocol's terms.
PySendResult send_step(Frame& frame, Input input, PyObject** out);
// For `send`, `throw` and `__next__`: a return is StopIteration(value).
PyObject* as_iterator_result(PySendResult status, PyObject* out);

// "<coroutine object Store.create at 0x...>" for `kind` "coroutine".
PyObject* frame_object_repr(PyObject* self, const char* kind);

// Names the object after the bound function that returned it.
void adopt_function(PyObject* made, PyObject* function);

// Getters and setters of the shared attributes.
PyObject* get_name(PyObject* self, void*);
int set_name(PyObject* self, PyObject* value, void*);
PyObject* get_qualname(PyObject* self, void*);
int set_qualname(PyObject* self, PyObject* value, void*);
PyObject* get_code(PyObject* self, void*);
PyObject* get_frame(PyObject* self, void*);
PyObject* get_await(PyObject* self, void*);
PyObject* get_suspended(PyObject* self, void*);
PyObject* get_origin(PyObject* self, void*);

}  // namespace bridge::detail
