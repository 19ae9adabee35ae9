#include "traceback_entry.hpp"

#include <frameobject.h>

#include <cstring>

#include "errors.hpp"
#include "function.hpp"
#include "module_globals.hpp"

namespace bridge::detail {
namespace {

using namespace bridge::literals;

// The code object a bound function carries (borrowed), or null.
PyCodeObject* code_of(nb::handle function) {
    PyObject* code = function_attribute(function.ptr(), "__code__"_id);
    return code && PyCode_Check(code) ? reinterpret_cast<PyCodeObject*>(code) : nullptr;
}

// The dictionary of the function's module, which a Python function's frame
// shows as its globals (linecache and test runners read it); an empty one
// when the module is gone.
nb::object globals_of(nb::handle function) {
    if (PyObject* module_name = function_attribute(function.ptr(), "__module__"_id)) {
        PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name);
        if (module && PyModule_Check(module))
            return nb::borrow(PyModule_GetDict(module));
    }
    return nb::steal(PyDict_New());
}

bool in_file(PyCodeObject* code, const char* file) {
    const char* filename = PyUnicode_AsUTF8(code->co_filename);
    return filename && std::strcmp(filename, file) == 0;
}

int line_of(PyCodeObject* code, const std::source_location* where) {
    if (where && in_file(code, where->file_name()))
        return static_cast<int>(where->line());
    return code->co_firstlineno;
}

// A traceback object on top of `next` whose frame is made for the function's
// code, built as Python builds its own. Its instruction index is -1: no
// instruction of the code object stands for the C++ line, which the entry
// carries itself.
nb::object new_entry(nb::handle function, PyCodeObject* code, nb::handle next, int line) {
    nb::object globals = globals_of(function);
    if (!globals.is_valid())
        return {};
    nb::object frame =
        nb::steal(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr)));
    if (!frame.is_valid())
        return {};
    PyTracebackObject* entry = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (!entry)
        return {};
    entry->tb_next = reinterpret_cast<PyTracebackObject*>(next.is_valid() ? Py_NewRef(next.ptr()) : nullptr);
    entry->tb_frame = reinterpret_cast<PyFrameObject*>(frame.release().ptr());
    entry->tb_lasti = -1;
    entry->tb_lineno = line;
    PyObject_GC_Track(entry);
    return nb::steal(reinterpret_cast<PyObject*>(entry));
}

// True when the newest entry of the traceback `next` is for `code`.
bool made_for(nb::handle next, PyCodeObject* code) {
    PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(next.ptr())->tb_frame;
    nb::object newest = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return newest.ptr() == reinterpret_cast<PyObject*>(code);
}

void add_entry(nb::handle error, nb::handle function, const std::source_location* where, bool once) noexcept {
    // Whatever fails here is dropped with the scope; the error keeps the
    // traceback it had.
    nb::error_scope keep;
    try {
        PyCodeObject* code = function.is_valid() ? code_of(function) : nullptr;
        if (!code)
            return;
        nb::object next = nb::steal(PyException_GetTraceback(error.ptr()));
        if (next.is_valid() && (!PyTraceBack_Check(next.ptr()) || (once && made_for(next, code))))
            return;
        nb::object entry = new_entry(function, code, next, line_of(code, where));
        if (entry.is_valid())
            PyException_SetTraceback(error.ptr(), entry.ptr());
    } catch (...) {
    }
}

}  // namespace

void add_traceback_entry(nb::handle error, nb::handle function, const std::source_location* where) noexcept {
    add_entry(error, function, where, false);
}

void add_leaving_entry(nb::handle error, nb::handle function) noexcept {
    add_entry(error, function, nullptr, true);
}

void add_entry_to_current_error(nb::handle function) noexcept {
    CaughtError error = CaughtError::fetch();
    add_traceback_entry(error.value(), function);
    error.restore();
}

}  // namespace bridge::detail
