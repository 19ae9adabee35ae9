// Describes a backend and the fields of its configuration record as plain
// maps that a user interface renders as a form: the backend's name,
// identifier and scope rules, and per field its name, description, input
// kind, whether it is required and its default. Stateless; the classes it is
// given are read, never instantiated.
#include "bridge.hpp"

#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bridge::ModuleGlobals globals;

constexpr const char* module_name = "tavelo_sync_agent.backends.traitreader";

nb::handle none_type() { return reinterpret_cast<PyObject*>(Py_TYPE(Py_None)); }

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

[[noreturn]] void reject(const char* message) { bridge::raise(PyExc_TypeError, message); }

nb::object parameter_type(const char* member) { return globals["BackendParameteType"].attr(member); }

// The input kind of a field's type, its optional wrapper already removed.
// Containers compare by equality, so a parameterised list or dict is neither
// and falls through to text; the scalar types and Path by identity, so bool
// is never taken for int and a Path subclass is text.
nb::object resolve_config_field_type(nb::handle current_actual_type, nb::handle current_field_name) {
    nb::object typing = globals["typing"];
    if (current_actual_type.equal(bridge::builtin("list")) || current_actual_type.equal(typing.attr("List")))
        return parameter_type("LIST");
    if (current_actual_type.equal(bridge::builtin("dict")) || current_actual_type.equal(typing.attr("Dict")))
        return parameter_type("DICT");
    if (current_actual_type.is(bridge::builtin("str")))
        return parameter_type("STRING");
    if (current_actual_type.is(bridge::builtin("int")))
        return parameter_type("INTEGER");
    if (current_actual_type.is(bridge::builtin("float")))
        return parameter_type("FLOAT");
    if (current_actual_type.is(bridge::builtin("bool")))
        return parameter_type("BOOLEAN");
    if (current_actual_type.is(globals["Path"])) {
        if (bridge::truth(current_field_name.attr("endswith")("_directory")))
            return parameter_type("DIR_PATH");
        if (bridge::truth(current_field_name.attr("endswith")("_path")))
            return parameter_type("FILE_PATH");
        return parameter_type("PATH");
    }
    return parameter_type("STRING");
}

struct FieldType {
    nb::object actual;
    bool is_required;
};

// Only Union[..., None] (and Optional itself) makes a field optional; its
// input kind is then that of the first member that is not None.
FieldType unwrap_optional(nb::handle declared) {
    nb::object typing = globals["typing"];
    nb::object origin = typing.attr("get_origin")(declared);
    nb::object args = typing.attr("get_args")(declared);
    if (origin.is(typing.attr("Union")) && bridge::contains(args, none_type())) {
        for (nb::handle member : args)
            if (!member.is(none_type()))
                return {nb::borrow(member), false};
    }
    if (origin.is(typing.attr("Optional")))
        return {args[0], false};
    return {nb::borrow(declared), true};
}

// A plain default is reported as it is; a default factory is never called,
// and makes the field required, since the form cannot show its value.
nb::dict field_descriptor(nb::handle field) {
    nb::object missing = globals["dataclasses"].attr("MISSING");
    nb::object name = field.attr("name");
    FieldType type = unwrap_optional(field.attr("type"));
    nb::object description = field.attr("metadata").attr("get")("description", nb::none());
    nb::object default_value = nb::none();
    nb::object plain_default = field.attr("default");
    if (!plain_default.is(missing))
        default_value = plain_default;
    else if (!field.attr("default_factory").is(missing))
        type.is_required = true;

    nb::dict descriptor;
    descriptor["name"] = name;
    descriptor["description"] = description;
    descriptor["type"] = resolve_config_field_type(type.actual, name);
    descriptor["is_required"] = type.is_required;
    descriptor["default"] = default_value;
    return descriptor;
}

bool is_dataclass(nb::handle value) { return bridge::truth(globals["dataclasses"].attr("is_dataclass")(value)); }

nb::list get_dataclass_field_info(nb::object dc) {
    if (!is_dataclass(dc))
        reject("Input must be a dataclass type");
    nb::list descriptors;
    for (nb::handle field : globals["dataclasses"].attr("fields")(dc))
        descriptors.append(field_descriptor(field));
    return descriptors;
}

// An enumeration member is reported by its value, text as it is.
nb::object scope_requirement_text(nb::handle sync_cls) {
    nb::object requirement = bridge::getattr_or(sync_cls, "scope_requirement", nb::none());
    if (std::optional<nb::object> value = bridge::find_attribute(requirement, "value"))
        requirement = *value;
    return requirement;
}

nb::dict get_sync_source_info(nb::object sync_cls, nb::object config_dc, nb::object identifier) {
    if (!is_dataclass(config_dc))
        reject("config_dc must be a dataclass type");
    nb::object name = bridge::getattr_or(sync_cls, "sync_agent_name", nb::none());
    if (!is_text(name) || !bridge::truth(name))
        reject("sync_cls must define a non-empty 'sync_agent_name' str");
    nb::object scope_requirement = scope_requirement_text(sync_cls);
    if (!is_text(scope_requirement) || !bridge::truth(scope_requirement))
        reject("sync_cls must define 'scope_requirement' (enum or str)");
    nb::object supports_scope_mapping = bridge::getattr_or(sync_cls, "supports_scope_mapping", nb::bool_(false));
    if (!PyBool_Check(supports_scope_mapping.ptr()))
        reject("supports_scope_mapping must be a bool");
    nb::object config_data = globals["get_dataclass_field_info"](config_dc);

    nb::dict description;
    description["name"] = name;
    description["identifier"] = identifier;
    description["scope_requirement"] = scope_requirement;
    description["supports_scope_mapping"] = supports_scope_mapping;
    description["config_data"] = config_data;
    return description;
}

}  // namespace

BRIDGE_MODULE(traitreader, m) {
    globals.bind(m);
    globals.import_module("dataclasses", "dataclasses");
    globals.import_module("typing", "typing");
    globals.import_name("pathlib", "Path");

    nb::object type_variable = bridge::typing("TypeVar")("T");
    type_variable.attr("__module__") = module_name;  // else the importing frame's module
    m.attr("T") = type_variable;
    bridge::make_str_enum(m, "BackendParameteType", {
        {"STRING", "string"},
        {"INTEGER", "integer"},
        {"FLOAT", "float"},
        {"BOOLEAN", "boolean"},
        {"PATH", "path"},
        {"DIR_PATH", "dir_path"},
        {"FILE_PATH", "file_path"},
        {"LIST", "list"},
        {"DICT", "dict"},
    });

    nb::object text = bridge::builtin("str");
    nb::object description = bridge::typing("Dict")[nb::make_tuple(text, bridge::typing("Any"))];
    nb::object record_type = bridge::typing("Type")[type_variable];
    bridge::def_function(m, "get_dataclass_field_info", &get_dataclass_field_info, bridge::arg("dc", record_type),
                         bridge::returns(bridge::typing("List")[description]));
    bridge::def_function(m, "get_sync_source_info", &get_sync_source_info,
                         bridge::arg("sync_cls", bridge::builtin("type")), bridge::arg("config_dc", record_type),
                         bridge::arg("identifier", text), bridge::returns(description));
}
