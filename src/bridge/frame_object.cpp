/*
 * Puts a C++ coroutine frame and the Python object that owns it in one block of memory, and
 * supplies the attributes and lifetime rules that coroutine and async generator objects share.
 * allocate_frame lays out the struct first and the coroutine body behind it. release_frame frees
 * that block only until new_frame_object hands the frame to the object; from then on
 * dealloc_frame_object does. In between, send_step drives the body, and adopt_function ties the
 * object to the bound function from which its names and code are read.
 */
#include "frame_object.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "function.hpp"
#include "python_type.hpp"

namespace bridge::detail {
namespace {

// The frame object types of this module: what adopt_function recognises.
std::array<PyTypeObject*, 2> frame_types{};

// Slots fill from the front, so the first null one ends the known types. Registering a type twice
// changes nothing; once both slots are taken, a further type is not recorded and adopt_function
// passes over its objects.
void remember_type(PyTypeObject* type) {
    for (PyTypeObject*& slot : frame_types) {
        if (slot == type)
            return;
        if (!slot) {
            slot = type;
            return;
        }
    }
}

// A bound function may return any object, so the exact type is compared before adopt_function
// casts to the head.
bool is_frame_object(PyObject* obj) {
    for (PyTypeObject* type : frame_types)
        if (type && Py_TYPE(obj) == type)
            return true;
    return false;
}

// An attribute of the function that made the object (borrowed), or null.
PyObject* made_by_attribute(PyObject* self, const char* name) {
    PyObject* function = head_of(self)->function;
    return function ? function_attribute(function, name) : nullptr;
}

// Objects that no bound function returned (a Task awaited inside C++) go by
// the name of what they are.
PyObject* fallback_name(PyObject* self) {
    return PyUnicode_FromString(head_of(self)->frame.kind() == Frame::Kind::coroutine ? "cpp_coroutine"
                                                                                       : "cpp_async_generator");
}

PyObject* name_or(PyObject* self, PyObject* assigned, const char* attribute) {
    // A name assigned from Python wins over the function's, and the fixed fallback comes last. The
    // first two are borrowed, hence the new references; the fallback already is one.
    if (assigned)
        return Py_NewRef(assigned);
    if (PyObject* value = made_by_attribute(self, attribute))
        return Py_NewRef(value);
    return fallback_name(self);
}

int assign_name(PyObject*& slot, PyObject* value, const char* what) {
    // Python passes a null value for `del obj.__name__`, so deletion gets the same TypeError as a
    // value that is no string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The slot gets the new value before the old one is released, because that release can run
    // code that reads the slot.
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

// The code object that `*_code` and `*_frame` show: the bound function's,
// which has its name, qualified name and coroutine flags.
PyObject* code_of(PyObject* self) {
    // `__code__` is an ordinary entry in the function's dict and can be replaced from Python;
    // get_frame casts the result to a code object, so the type is checked here.
    PyObject* code = made_by_attribute(self, "__code__");
    return code && PyCode_Check(code) ? code : nullptr;
}

// As Python records it for sys.set_coroutine_origin_tracking_depth: the
// innermost frames first, as (filename, line, function name).
PyObject* origin_here(int depth) {
    nb::list frames;
    PyFrameObject* frame = PyEval_GetFrame();
    nb::object current = nb::borrow(reinterpret_cast<PyObject*>(frame));
    // With depth 2 and a calling b calling c, the result lists c, then b. A null frame, when no
    // Python code is running or past the outermost caller, ends the walk early, so the tuple may
    // be shorter than the depth.
    for (int i = 0; i < depth && current.is_valid() && !current.is_none(); ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(current.ptr());
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        frames.append(nb::make_tuple(code.attr("co_filename"), PyFrame_GetLineNumber(f), code.attr("co_name")));
        current = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return nb::tuple(frames).release().ptr();
}

}  // namespace

namespace {

PyTypeObject* type_of_kind(Frame::Kind kind) {
    return kind == Frame::Kind::coroutine ? coroutine_type() : async_gen_type();
}

// Where the frame starts, from the start of the object.
Py_ssize_t body_offset(PyTypeObject* type) {
    // Rounds the struct size up to the next multiple of the alignment: with 16-byte alignment, 120
    // gives 135 / 16 * 16 = 128, and 128 stays 128.
    constexpr Py_ssize_t align = alignof(std::max_align_t);
    return (type->tp_basicsize + align - 1) / align * align;
}

}  // namespace

void* allocate_frame(Frame::Kind kind, std::size_t size) {
    PyTypeObject* type = type_of_kind(kind);
    // The item count covers the padding as well as the body. For a 120-byte struct and an offset
    // of 128 it is 8 + size, so the block spans 128 + size bytes.
    Py_ssize_t offset = body_offset(type);
    // The collector learns of the object only once it is whole
    // (new_frame_object); the head's other fields are set there too.
    PyVarObject* made = PyObject_GC_NewVar(PyVarObject, type, offset - type->tp_basicsize + size);
    if (!made)
        throw nb::python_error();
    char* start = reinterpret_cast<char*>(made);
    // The offset is a multiple of the alignment, so the body is aligned only if the object itself
    // is.
    assert(reinterpret_cast<std::uintptr_t>(start) % alignof(std::max_align_t) == 0);
    FrameObjectHead* head = head_of(reinterpret_cast<PyObject*>(made));
    // The frame is built already here because release_frame reads it if creation fails before
    // new_frame_object. It is given its distance to the body, 104 for a frame at 24 and a body at
    // 128, which has to fit in 16 bits.
    new (&head->frame) Frame(kind, static_cast<std::uint16_t>(offset - offsetof(FrameObjectHead, frame)));
    return start + offset;
}

void release_frame(Frame::Kind kind, void* body) noexcept {
    PyTypeObject* type = type_of_kind(kind);
    // Reverses the address computed in allocate_frame, so the kind must be the one the frame was
    // allocated with.
    auto* self = reinterpret_cast<PyObject*>(static_cast<char*>(body) - body_offset(type));
    // The object's deallocation still needs the head after the body is gone, and frees the whole
    // block itself.
    if (head_of(self)->frame.owned_by_object())
        return;
    // The object was never tracked or handed out, so it is freed directly, without tp_dealloc. The
    // reference to its heap type that the allocation took has to be dropped separately.
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

nb::object new_frame_object(PyTypeObject* type, std::coroutine_handle<> handle) {
    PyObject* made = reinterpret_cast<PyObject*>(static_cast<char*>(handle.address()) - body_offset(type));
    // Takes over the single reference from the allocation. `type` must be the one allocate_frame
    // used, or the subtraction misses the start of the object.
    nb::object self = nb::steal(made);
    FrameObjectHead* head = head_of(made);
    head->frame.hand_to_object();
    // The allocation leaves these fields unset, and traverse_head follows them, so they must be
    // null before the object is tracked.
    head->function = head->origin_or_finalizer = head->weakrefs = nullptr;
    head->extras = nullptr;
    PyObject_GC_Track(made);
    int depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    if (depth > 0 && head->frame.kind() == Frame::Kind::coroutine)
        head->origin_or_finalizer = origin_here(depth);
    return self;
}

PySendResult send_step(Frame& frame, Input input, PyObject** out) {
    try {
        Step step = frame.step(std::move(input));
        switch (step.kind) {
            case Step::to_loop:
                *out = step.value.release().ptr();
                return PYGEN_NEXT;
            case Step::returned:
                *out = step.value.release().ptr();
                return PYGEN_RETURN;
            // Any other outcome carries a Python error, which becomes the current one; PYGEN_ERROR
            // requires that and a null result.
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

PyObject* as_iterator_result(PySendResult status, PyObject* out) {
    // Only a return needs translating: its value moves into StopIteration and the result is null.
    // A yielded value passes through, and so does the null of an error, whose exception is already
    // set.
    if (status == PYGEN_RETURN) {
        nb::object value = nb::steal(out);
        set_stop_iteration(value);
        return nullptr;
    }
    return out;
}

nb::handle function_of(const Frame& frame) {
    // Steps back from the frame member to the head that contains it, so the frame must be one that
    // lives inside a frame object. The handle is borrowed, and null if no function has adopted the
    // object.
    const char* head = reinterpret_cast<const char*>(&frame) - offsetof(FrameObjectHead, frame);
    return reinterpret_cast<const FrameObjectHead*>(head)->function;
}

void adopt_function(PyObject* made, PyObject* function) {
    // `made` is null when the call failed. An object that already has a function keeps it, so a
    // coroutine passed on by a second bound function still bears the name of the first.
    if (made && is_frame_object(made) && !head_of(made)->function)
        head_of(made)->function = Py_NewRef(function);
}

PyObject* get_qualname(PyObject* self, void*) {
    FrameObjectExtras* extras = head_of(self)->extras;
    return name_or(self, extras ? extras->qualname : nullptr, "__qualname__");
}

namespace {

FrameObjectExtras& extras_of(PyObject* self) {
    // A reference to the head's own pointer, so that the assignment below is stored in the object.
    FrameObjectExtras*& extras = head_of(self)->extras;
    if (!extras)
        extras = new FrameObjectExtras;
    return *extras;
}

PyObject* get_name(PyObject* self, void*) {
    FrameObjectExtras* extras = head_of(self)->extras;
    return name_or(self, extras ? extras->name : nullptr, "__name__");
}

int set_name(PyObject* self, PyObject* value, void*) {
    return assign_name(extras_of(self).name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return assign_name(extras_of(self).qualname, value, "__qualname__");
}

PyObject* get_code(PyObject* self, void*) {
    PyObject* code = code_of(self);
    return Py_NewRef(code ? code : Py_None);
}

// None once the body has ended, as for Python's own objects.
PyObject* get_frame(PyObject* self, void*) {
    FrameObjectHead* head = head_of(self);
    // A frame object cached while the body was alive is dropped here, since it will not be shown
    // again.
    if (head->frame.done()) {
        if (head->extras)
            Py_CLEAR(head->extras->frame_object);
        Py_RETURN_NONE;
    }
    PyObject* code = code_of(self);
    if (!code)
        Py_RETURN_NONE;
    PyObject*& frame_object = extras_of(self).frame_object;
    // Cached so that repeated looks give the same frame object. On failure the slot stays null and
    // the next look tries again.
    if (!frame_object) {
        nb::dict globals;
        frame_object = reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.ptr(), nullptr));
        if (!frame_object)
            return nullptr;
    }
    return Py_NewRef(frame_object);
}

PyObject* get_await(PyObject* self, void*) {
    nb::handle awaited = head_of(self)->frame.awaited();
    return Py_NewRef(awaited.is_valid() ? awaited.ptr() : Py_None);
}

PyObject* get_suspended(PyObject* self, void*) {
    const Frame& frame = head_of(self)->frame;
    // A coroutine that has not started is not suspended, and neither is one that is executing at
    // this moment.
    return PyBool_FromLong(frame.started() && !frame.done() && !frame.running());
}

PyObject* get_origin(PyObject* self, void*) {
    PyObject* origin = head_of(self)->origin_or_finalizer;
    return Py_NewRef(origin ? origin : Py_None);
}

int traverse_head(PyObject* self, visitproc visit, void* arg) {
    FrameObjectHead* head = head_of(self);
    // Each instance of a heap type owns a reference to the type, which the collector has to see.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(head->function);
    if (head->extras)
        Py_VISIT(head->extras->frame_object);
    Py_VISIT(head->origin_or_finalizer);
    return head->frame.traverse(visit, arg);
}

void dealloc_frame_object(PyObject* self) {
    // Read first, because the type is still needed after tp_free has released the object.
    PyTypeObject* type = Py_TYPE(self);
    FrameObjectHead* head = head_of(self);
    // Only an unfinished body has anything to finalise (a coroutine that
    // never ran warns); a finaliser (an event loop's hook) may resurrect it.
    const Frame& frame = head->frame;
    // An unfinished coroutine qualifies even if it never started; an async generator only once it
    // has started.
    bool finalize = !frame.done() && (frame.started() || frame.kind() == Frame::Kind::coroutine);
    // A false result means the object lives on, so nothing may be torn down.
    if (finalize && !finalize_for_dealloc(self, head->weakrefs))
        return;
    if (!finalize) {
        // Untracked before any field is cleared, so that a collection triggered by the releases
        // below cannot traverse a half-destroyed object.
        PyObject_GC_UnTrack(self);
        if (head->weakrefs)
            PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(head->function);
    if (FrameObjectExtras* extras = std::exchange(head->extras, nullptr)) {
        Py_CLEAR(extras->name);
        Py_CLEAR(extras->qualname);
        Py_CLEAR(extras->frame_object);
        delete extras;
    }
    Py_CLEAR(head->origin_or_finalizer);
    // Allocation built the frame in place, so it is destroyed explicitly, while its memory still
    // exists; release_frame leaves an owned block alone, and tp_free then returns it.
    head->frame.~Frame();
    type->tp_free(self);
    Py_DECREF(type);
}

// "<coroutine object Store.create at 0x...>", as Python writes its own.
PyObject* frame_object_repr(PyObject* self) {
    nb::object qualname = nb::steal(get_qualname(self, nullptr));
    if (!qualname.is_valid())
        return nullptr;
    const char* kind = head_of(self)->frame.kind() == Frame::Kind::coroutine ? "coroutine" : "async_generator";
    return PyUnicode_FromFormat("<%s object %U at %p>", kind, qualname.ptr(), self);
}

// Attribute names live as long as the types that use them.
const char* prefixed(const char* prefix, const char* name) {
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. In a vector, short strings stored inline would move.
    static std::deque<std::string> names;
    return names.emplace_back(std::string(prefix) + name).c_str();
}

PyMemberDef weakref_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FrameObjectHead, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject* create_frame_object_type(const char* name, int basic_size, Frame::Kind kind,
                                       std::initializer_list<PyType_Slot> slots, PyGetSetDef running) {
    bool coroutine = kind == Frame::Kind::coroutine;
    const char* prefix = coroutine ? "cr_" : "ag_";
    // Kept for the life of the type, which points into it.
    auto* getset = new std::vector<PyGetSetDef>{running};
    getset->insert(getset->end(), {
        {"__name__", get_name, set_name, nullptr, nullptr},
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
        {prefixed(prefix, "await"), get_await, nullptr, PyDoc_STR("object being awaited on, or None"), nullptr},
        {prefixed(prefix, "code"), get_code, nullptr, nullptr, nullptr},
        {prefixed(prefix, "frame"), get_frame, nullptr, nullptr, nullptr},
        {prefixed(prefix, "suspended"), get_suspended, nullptr, nullptr, nullptr},
    });
    // An async generator keeps its finaliser in the same field, so it gets no origin attribute.
    if (coroutine)
        getset->push_back({"cr_origin", get_origin, nullptr, nullptr, nullptr});
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    // The caller's slots must not contain a terminator: the shared slots are appended after them
    // and would be ignored. The getset pointer is taken only now, after the last push_back, since
    // growth can move the array.
    std::vector<PyType_Slot> all_slots(slots);
    all_slots.insert(all_slots.end(), {
        {Py_tp_getset, getset->data()},
        {Py_tp_members, weakref_members},
        {Py_tp_repr, reinterpret_cast<void*>(frame_object_repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse_head)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_frame_object)},
        {0, nullptr},
    });
    // Item size 1: the frame's bytes follow the struct.
    PyTypeObject* type = create_gc_type(name, basic_size, all_slots.data(), 0, 1);
    remember_type(type);
    return type;
}

}  // namespace bridge::detail
