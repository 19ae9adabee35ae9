/*
 * Makes Python callables that wrap a C++ implementation and look like functions written in Python.
 * make_function allocates the object, picks a call path by kind and fills its dict with the usual
 * function attributes, among them a code object compiled from a stub; bind_function then applies a
 * decorator, if there is one, and stores the result in a module or class. Calls go through
 * call_impl: plain functions add a traceback entry on failure, while coroutine and async generator
 * functions name the object they return. The dict is also what function_attribute reads, so frame
 * objects find their names and code there.
 */
#include "function.hpp"

#include <nanobind/stl/string.h>

#include <structmember.h>

#include "frame_object.hpp"
#include "python_type.hpp"
#include "traceback_entry.hpp"

using namespace nanobind::literals;

namespace bridge::detail {
namespace {

// The object owns `impl` and `dict`. `impl_vectorcall` is null when `impl` does not support
// vectorcall, and `vectorcall` is found by Python through `__vectorcalloffset__`.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* impl;
    vectorcallfunc impl_vectorcall;  // called directly: one dispatch less per call
    PyObject* dict;
    PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* call_impl(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* function = as_function(self);
    // Arguments and `nargsf` go on unchanged, flag bits included, so the implementation may use
    // the spare slot before `args` whenever the caller offered it.
    return function->impl_vectorcall ? function->impl_vectorcall(function->impl, args, nargsf, kwnames)
                                     : PyObject_Vectorcall(function->impl, args, nargsf, kwnames);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // C++ -> Python -> C++ recursion takes more C stack per level than Python
    // does: under a raised recursion limit the stack runs out first.
    if (c_stack_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a C++ function");
        return nullptr;
    }
    PyObject* result = call_impl(self, args, nargsf, kwnames);
    // A null result means that an exception is set; the entry makes this function show up in its
    // traceback.
    if (!result) [[unlikely]]
        add_entry_to_current_error(self);
    return result;
}

// Calling a coroutine or async-generator function only makes its object (the
// body runs, guarded, when it is driven); the object is named after it.
PyObject* maker_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* made = call_impl(self, args, nargsf, kwnames);
    // A failed call gives null, and a result that is no frame object is returned as it is;
    // adopt_function ignores both.
    adopt_function(made, self);
    return made;
}

// Binds like a Python function: looked up on an instance, it gives a method.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    // Lookup on the class passes no instance, so `Store.create` gives the function itself, while
    // `store.create` gives a method bound to `store`.
    if (!instance || instance == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = PyDict_GetItemString(as_function(self)->dict, "__qualname__");
    return PyUnicode_FromFormat("<function %S at %p>", qualname ? qualname : Py_None, self);
}

// Pickled and copied by reference, as Python's module-level functions are.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string returned from `__reduce__` is taken as a global name, which pickle looks up in the
    // object's `__module__`; both attributes are set by make_function.
    return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The weak reference list is left out because the object does not own the references in it. Fields
// may still be null here, which Py_VISIT skips.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function(self)->impl);
    Py_VISIT(as_function(self)->dict);
    return 0;
}

// Serves both the collector and deallocation, so it must cope with fields that are already null.
int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->impl);
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

void function_dealloc(PyObject* self) { dealloc_cleared(self, function_clear, as_function(self)->weakrefs); }

// A type built from slots takes these offsets from specially named members; they must match the
// struct.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
    // Created on the first call and then shared by all functions; the static initialiser runs only
    // once.
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_members, function_members},
            {Py_tp_methods, function_methods},
            {Py_tp_getset, function_getset},
            {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
            {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {0, nullptr},
        };
        return create_gc_type("tavelo_sync_agent.cpp_function", sizeof(FunctionObject), slots,
                              Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR);
    }();
    return type;
}

// Leaves a comma after the last name, which Python's parameter lists allow: a and b give `a, b, `,
// ready for `*` or the closing bracket. No names give an empty string.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += name + ", ";
    return out;
}

// A code object of the right shape, compiled from a stub definition. The
// names are identifiers chosen in C++, never outside input.
nb::object stub_code(Kind kind, const char* name, const Params& params) {
    // An async generator `items` with positional `self` and keyword-only `limit` becomes `async
    // def items(self, *, limit, ):` with the body `yield`. Defaults are left out, because they
    // belong to the function and not to its code.
    std::string header = kind == Kind::function ? "def " : "async def ";
    std::string parameters = join(params.positional);
    // A bare `*` with no name after it is a syntax error, so it is written only when keyword-only
    // names follow.
    if (!params.keyword_only.empty())
        parameters += "*, " + join(params.keyword_only);
    // In an `async def`, a `yield` is what makes Python flag the code as an async generator.
    std::string body = kind == Kind::async_generator ? "    yield\n" : "    pass\n";
    std::string source = header + name + "(" + parameters + "):\n" + body;
    nb::dict scope;
    nb::object code = nb::module_::import_("builtins").attr("compile")(source, "<bridge>", "exec");
    // Executing the source only runs the definition, which puts the function in `scope`; the
    // stub's body does not run.
    nb::module_::import_("builtins").attr("exec")(code, scope);
    return scope[name].attr("__code__");
}

}  // namespace

void Params::add(const char* name, nb::handle default_value) {
    // Keyword-only defaults are stored by name. Positional ones are a plain list that Python
    // matches to the last parameters: a, then b with default 1, gives defaults (1,), read as b=1.
    // Positional parameters without a default must therefore be added first.
    if (in_keyword_only) {
        keyword_only.emplace_back(name);
        // An invalid handle means no default; Python's None is a valid handle and counts as one.
        if (default_value.is_valid())
            kwdefaults[name] = default_value;
        return;
    }
    positional.emplace_back(name);
    if (default_value.is_valid())
        defaults.append(default_value);
}

void Params::annotate(const char* name, nb::handle annotation) {
    if (annotation.is_valid())
        annotations[name] = annotation;
}

nb::object make_function(nb::object impl, Kind kind, nb::handle scope, const Definition& definition,
                         const Params& params) {
    const char* name = definition.name;
    bool in_class = PyType_Check(scope.ptr());
    // A class names its module in `__module__`, a module in `__name__`. The class's qualified name
    // is used below, so nesting is kept, as in `Outer.Inner.create`.
    nb::object module = in_class ? scope.attr("__module__") : scope.attr("__name__");
    nb::str qualname = in_class ? nb::str("{}.{}").format(scope.attr("__qualname__"), name) : nb::str(name);

    PyTypeObject* type = function_type();
    // tp_alloc zeroes the fields, so an exception thrown before they are all filled can still
    // deallocate the object.
    nb::object function = nb::steal(type->tp_alloc(type, 0));
    if (!function.is_valid())
        throw nb::python_error();
    FunctionObject* f = as_function(function.ptr());
    // Decides once per function whether calls run guarded or only make an object to be named.
    f->vectorcall = kind == Kind::function ? function_vectorcall : maker_vectorcall;
    f->impl = impl.release().ptr();
    f->impl_vectorcall = PyVectorcall_Function(f->impl);
    f->weakrefs = nullptr;
    f->dict = PyDict_New();
    if (!f->dict)
        throw nb::python_error();

    nb::object code = stub_code(kind, name, params);
    // The type defines no descriptors for these names, so the assignments land in the object's
    // dict, where function_attribute looks.
    function.attr("__name__") = nb::str(name);
    function.attr("__qualname__") = qualname;
    function.attr("__module__") = module;
    function.attr("__doc__") = nb::none();
    // The C++ source of the binding statement, which stands for the `def`
    // (the build gives the path relative to the repository).
    function.attr("__code__") =
        code.attr("replace")("co_qualname"_a = qualname, "co_filename"_a = definition.where.file_name(),
                             "co_firstlineno"_a = definition.where.line());
    // Empty defaults are given as None, as on a Python function without any.
    function.attr("__defaults__") = params.defaults.size() ? nb::object(nb::tuple(params.defaults)) : nb::none();
    function.attr("__kwdefaults__") = params.kwdefaults.size() ? nb::object(params.kwdefaults) : nb::none();
    // Filled as a separate dict, so that adding `return` does not change the caller's params.
    nb::dict annotations;
    annotations.update(params.annotations);
    if (params.return_annotation.is_valid())
        annotations["return"] = params.return_annotation;
    function.attr("__annotations__") = annotations;
    return function;
}

// Returns a borrowed reference, or null without an exception if there is no dict or no such key.
// Only the object's own dict is searched, not its type.
PyObject* function_attribute(PyObject* function, const char* name) {
    PyObject** dict = _PyObject_GetDictPtr(function);
    return dict && *dict ? PyDict_GetItemString(*dict, name) : nullptr;
}

PyObject* function_attribute(PyObject* function, nb::handle name) {
    PyObject** dict = _PyObject_GetDictPtr(function);
    return dict && *dict ? PyDict_GetItem(*dict, name.ptr()) : nullptr;
}

nb::object bind_function(nb::handle scope, const char* name, nb::object function, const Params& params) {
    // The decorator runs before the name is bound, so the scope and the caller both get its
    // result, which need not be a function object of this type.
    if (params.decorator.is_valid())
        function = params.decorator(function);
    nb::setattr(scope, name, function);
    return function;
}

}  // namespace bridge::detail
