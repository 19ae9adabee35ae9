/*
 * Creates heap types the cycle collector tracks, and tears their instances down: one routine frees
 * an object outright, the other runs a finaliser that may revive it.
 */
#include "python_type.hpp"

namespace bridge::detail {

PyTypeObject* create_gc_type(const char* name, int basic_size, PyType_Slot* slots,
                             unsigned long extra_flags, int item_size) {
    PyType_Spec type_spec = {name, basic_size, item_size,
                             static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | extra_flags),
                             slots};
    PyObject* created = PyType_FromSpec(&type_spec);
    if (!created)
        throw nanobind::python_error();
    return reinterpret_cast<PyTypeObject*>(created);
}

void dealloc_cleared(PyObject* self, inquiry clear, PyObject* weakrefs) {
    // Read before the free: each instance of a heap type owns a reference to its type, which can
    // be dropped only once `tp_free` has been used.
    PyTypeObject* type = Py_TYPE(self);
    // Clearing fields can run Python code and start a collection, which must not traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (weakrefs)
        PyObject_ClearWeakRefs(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

bool finalize_for_dealloc(PyObject* self, PyObject* weakrefs) {
    PyObject_GC_UnTrack(self);
    if (weakrefs)
        PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    // A negative result means the finaliser stored a new reference, so the object stays tracked
    // and its memory must not be freed.
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return false;
    PyObject_GC_UnTrack(self);
    return true;
}

}  // namespace bridge::detail
