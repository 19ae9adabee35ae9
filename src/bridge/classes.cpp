#include "classes.hpp"

using namespace nanobind::literals;

namespace bridge {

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
    // Without an explicit __module__ the class would take the name of the
    // Python frame that happens to create it (dataclasses' own).
    nb::dict namespace_;
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
    nb::object make_dataclass = nb::module_::import_("dataclasses").attr("make_dataclass");
    nb::object cls = make_dataclass(name, typed_fields, "namespace"_a = namespace_);
    nb::setattr(module, name, cls);
    return cls;
}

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

nb::object make_record(nb::handle module, const char* name, std::initializer_list<RecordField> fields,
                       nb::handle post_init) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::list typed_fields;
    for (const RecordField& field : fields) {
        if (field.default_factory.is_valid())
            typed_fields.append(nb::make_tuple(field.name, field.type,
                                               dataclasses.attr("field")("default_factory"_a = field.default_factory)));
        else if (field.default_value.is_valid())
            typed_fields.append(nb::make_tuple(field.name, field.type,
                                               dataclasses.attr("field")("default"_a = field.default_value)));
        else
            typed_fields.append(nb::make_tuple(field.name, field.type));
    }
    nb::dict namespace_ = class_namespace(module, name);
    // A partialmethod binds any callable to the instance, as a function in a
    // class body would be bound.
    if (post_init.is_valid())
        namespace_["__post_init__"] = nb::module_::import_("functools").attr("partialmethod")(post_init);
    nb::object cls = dataclasses.attr("make_dataclass")(name, typed_fields, "namespace"_a = namespace_);
    nb::setattr(module, name, cls);
    return cls;
}

nb::object make_class(nb::handle module, const char* name, nb::handle bases) {
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    nb::object cls = type(name, bases, class_namespace(module, name));
    nb::setattr(module, name, cls);
    return cls;
}

}  // namespace bridge
