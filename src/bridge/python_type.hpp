// The bridge's own Python types: created once per module and kept for the
// life of the process, all collected by the cycle collector.
#pragma once

#include <nanobind/nanobind.h>

namespace bridge::detail {

// A heap type with garbage-collector support from its slots. `slots` ends
// with {0, nullptr}; `extra_flags` adds to Py_TPFLAGS_DEFAULT | HAVE_GC.
PyTypeObject* create_gc_type(const char* name, int basic_size, PyType_Slot* slots,
                             unsigned long extra_flags = 0, int item_size = 0);

// The deallocator of a collected object without a finaliser: stops its
// tracking, clears its weak references (`weakrefs`, when it has them) and
// its fields (`clear`, its tp_clear), frees it.
void dealloc_cleared(PyObject* self, inquiry clear, PyObject* weakrefs = nullptr);

// The finalising part of a deallocator for objects with a finaliser
// (tp_finalize): clears weak references and runs the finaliser while the
// object stays tracked, so that one that resurrects it leaves it known to
// the cycle collector. False when it was resurrected: the caller stops.
bool finalize_for_dealloc(PyObject* self, PyObject* weakrefs);

}  // namespace bridge::detail
