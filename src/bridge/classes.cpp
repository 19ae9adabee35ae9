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

}  // namespace bridge
