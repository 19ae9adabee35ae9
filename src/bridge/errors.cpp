/*
 * Moves errors between three forms: Python's error indicator, a CaughtError value and a C++
 * exception. Raising sets the indicator first and then throws nb::python_error, whose constructor
 * takes the error out of the indicator; fetching uses the same constructor to get a value.
 * Handling works on separate state, the thread's stack of handled exceptions, which reraise() and
 * new errors' __context__ read. All of it needs the GIL.
 */
#include "errors.hpp"

#include <nanobind/stl/string.h>

namespace bridge {

[[noreturn]] void raise_instance(nb::handle exc) {
    // PyErr_SetObject, unlike PyErr_Restore, links the handled exception in
    // as __context__, which is what a Python `raise` does.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

[[noreturn]] void reraise() {
    nb::object handled = nb::steal(PyErr_GetHandledException());
    if (!handled.is_valid() || handled.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
        throw nb::python_error();
    }
    CaughtError::of(handled).rethrow();
}

[[noreturn]] void raise_from(nb::handle exc, nb::handle cause) {
    // PyException_SetCause steals the reference to the cause, hence the new one.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    raise_instance(exc);
}

CaughtError CaughtError::fetch() {
    // Needs an error to be set: this constructor takes over the current one.
    nb::python_error error;
    return CaughtError(error);
}

bool CaughtError::matches(nb::handle cls) const {
    // Checks the real class hierarchy without running __instancecheck__, so unlike is_instance it
    // raises nothing.
    return PyErr_GivenExceptionMatches(value_.ptr(), cls.ptr()) != 0;
}

void CaughtError::restore() const {
    // PyErr_Restore steals all three references and, unlike PyErr_SetObject, adds no __context__.
    nb::object traceback = nb::steal(PyException_GetTraceback(value_.ptr()));
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value_.ptr()))),
                  Py_NewRef(value_.ptr()), traceback.release().ptr());
}

[[noreturn]] void CaughtError::rethrow() const {
    restore();
    throw nb::python_error();
}

bool is_instance(const CaughtError& error, nb::handle cls) {
    int result = PyObject_IsInstance(error.value().ptr(), cls.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

bool is_ordinary(const CaughtError& error) {
    return is_instance(error, PyExc_Exception);
}

Handling::Handling(const CaughtError& error) {
    // thread_ stays null here, which tells the destructor that nothing was pushed.
    if (!error)
        return;
    thread_ = PyThreadState_Get();
    item_.exc_value = Py_NewRef(error.value().ptr());
    item_.previous_item = thread_->exc_info;
    // The thread now points into this object, so scopes must end in reverse order of their
    // creation.
    thread_->exc_info = &item_;
}

Handling::~Handling() {
    if (!thread_)
        return;
    // Unlinked before the reference is dropped, since freeing the exception can run Python code
    // that reads this stack.
    thread_->exc_info = item_.previous_item;
    Py_CLEAR(item_.exc_value);
}

std::string format_exc() {
    nb::object text = nb::module_::import_("traceback").attr("format_exc")();
    return nb::cast<std::string>(text);
}

std::string format_exception(const CaughtError& error) {
    nb::object lines =
        nb::module_::import_("traceback").attr("format_exception")(error.value());
    return nb::cast<std::string>(nb::str("").attr("join")(lines));
}

namespace {

PyObject* python_class_of(const nb::builtin_exception& e) {
    switch (e.type()) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

}  // namespace

// The specific handlers come first because their types also derive from std::exception. For
// example, nb::index_error("x") becomes IndexError("x"), not RuntimeError("x"). `error` must not
// be null.
CaughtError to_python_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        return CaughtError(e);
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(python_class_of(e), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return CaughtError::fetch();
}

}  // namespace bridge
