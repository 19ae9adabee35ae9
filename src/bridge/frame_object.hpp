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

#include <initializer_list>

#include "frame.hpp"

namespace bridge::detail {

// What few objects ever need, made on first use: kept out of the head so
// every suspended object stays small.
struct FrameObjectExtras {
    PyObject* name = nullptr;          // set by assignment; else the function's
    PyObject* qualname = nullptr;
    PyObject* frame_object = nullptr;  // made on first look at *_frame
};

// Variable-sized: the coroutine's own frame follows the object's struct (at
// the next max_align_t boundary), and ob_size counts the bytes it adds.
struct FrameObjectHead {
    PyObject_VAR_HEAD
    Frame frame;
    PyObject* function;  // the bound function that made it, or null
    FrameObjectExtras* extras;
    // A coroutine's: where it was made, when Python tracks that. An async
    // generator's: the event loop's finaliser, taken at first iteration.
    PyObject* origin_or_finalizer;
    PyObject* weakrefs;
};

inline FrameObjectHead* head_of(PyObject* self) { return reinterpret_cast<FrameObjectHead*>(self); }

// The object of `type` (whose struct starts with the head) in which the
// frame of `handle` was allocated, made whole: it owns the frame from now on.
nb::object new_frame_object(PyTypeObject* type, std::coroutine_handle<> handle);

// The Python types of the two kinds of frame object.
PyTypeObject* coroutine_type();
PyTypeObject* async_gen_type();

// The type of a frame object whose struct starts with the head: its own
// `slots` (a tp_finalize among them) and `running` attribute, plus what
// every frame object has: the shared attributes under the kind's prefix
// ("cr_", "ag_"), the weak reference list, the repr, traversal and
// deallocation.
PyTypeObject* create_frame_object_type(const char* name, int basic_size, Frame::Kind kind,
                                       std::initializer_list<PyType_Slot> slots, PyGetSetDef running);

// A type slot pointing at a function.
template <class Function>
PyType_Slot slot(int id, Function* function) {
    return {id, reinterpret_cast<void*>(function)};
}

// Runs one step and turns its outcome into the iterator protocol's terms.
PySendResult send_step(Frame& frame, Input input, PyObject** out);
// For `send`, `throw` and `__next__`: a return is StopIteration(value).
PyObject* as_iterator_result(PySendResult status, PyObject* out);

// Names the object after the bound function that returned it.
void adopt_function(PyObject* made, PyObject* function);

// The object's __qualname__ (a new reference).
PyObject* get_qualname(PyObject* self, void*);

}  // namespace bridge::detail
