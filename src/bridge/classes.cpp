#include "classes.hpp"

#include "function.hpp"

using namespace nanobind::literals;

namespace bridge {

namespace {

// Without an explicit __module__ a class made by a call would take the name
// of the Python frame that happens to create it (dataclasses' own).
nb::dict class_namespace(nb::handle module, const char* name) {
    nb::dict namespace_;
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
    return namespace_;
}

}  // namespace

nb::object make_str_enum(nb::handle module, const char* name,
                         std::initializer_list<std::pair<const char*, const char*>> members) {
    nb::list pairs;
    for (const auto& [member, value] : members)
        pairs.append(nb::make_tuple(member, value));
    nb::object enum_base = nb::module_::import_("enum").attr("Enum");
    nb::object cls = enum_base(name, pairs, "module"_a = module.attr("__name__"), "qualname"_a = name,
                               "type"_a = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    nb::setattr(module, name, cls);
    return cls;
}

nb::object make_record(nb::handle module, const char* name,
                       std::initializer_list<std::pair<const char*, nb::handle>> fields) {
    nb::list typed_fields;
    for (const auto& [field, type] : fields)
        typed_fields.append(nb::make_tuple(field, type));
    nb::object make_dataclass = nb::module_::import_("dataclasses").attr("make_dataclass");
    nb::object cls = make_dataclass(name, typed_fields, "namespace"_a = class_namespace(module, name));
    nb::setattr(module, name, cls);
    return cls;
}

namespace {

// The annotations and defaults of a class statement's body, as @dataclass
// expects to find them.
void add_fields(nb::handle cls, std::initializer_list<RecordField> fields) {
    nb::object field_with = nb::module_::import_("dataclasses").attr("field");
    nb::dict annotations;
    for (const RecordField& field : fields) {
        annotations[field.name] = field.type;
        if (field.default_factory.is_valid())
            nb::setattr(cls, field.name, field_with("default_factory"_a = field.default_factory));
        else if (field.default_value.is_valid())
            nb::setattr(cls, field.name, field_with("default"_a = field.default_value));
    }
    nb::setattr(cls, "__annotations__", annotations);
}

nb::object as_dataclass(nb::object cls) { return nb::module_::import_("dataclasses").attr("dataclass")(cls); }

}  // namespace

nb::object make_record(nb::handle module, const char* name, std::initializer_list<RecordField> fields,
                       nb::handle post_init) {
    nb::object cls = make_class(module, name, nb::tuple());
    add_fields(cls, fields);
    // A partialmethod binds any callable to the instance, as a function in a
    // class body would be bound.
    if (post_init.is_valid())
        nb::setattr(cls, "__post_init__", nb::module_::import_("functools").attr("partialmethod")(post_init));
    return as_dataclass(cls);
}

nb::object make_record(nb::handle module, const char* name, std::initializer_list<RecordField> fields,
                       void (*post_init)(nb::object self)) {
    nb::object cls = make_class(module, name, nb::tuple());
    add_fields(cls, fields);
    // @dataclass calls __post_init__ only if the class has one when it is
    // decorated.
    def_method(cls, "__post_init__", post_init);
    return as_dataclass(cls);
}

nb::object make_class(nb::handle module, const char* name, nb::handle bases) {
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    nb::object cls = type(name, bases, class_namespace(module, name));
    nb::setattr(module, name, cls);
    return cls;
}

}  // namespace bridge
