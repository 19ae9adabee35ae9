// Python classes that a module defines, made at module load through Python's
// own machinery, so they behave exactly like their class-statement forms
// (pickling by module and name, enum and dataclass introspection included).
// Each binds the class in the module under its name and returns it.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

namespace bridge {

namespace nb = nanobind;

// `class name(str, Enum)` with the given (member, value) pairs in order:
// each member is text and equals its value.
nb::object make_str_enum(nb::handle module, const char* name,
                         std::initializer_list<std::pair<const char*, const char*>> members);

// A plain `@dataclass class name:` with the given (field, type) pairs in
// order, no defaults: a mutable record with field-wise equality and a
// readable repr.
nb::object make_record(nb::handle module, const char* name,
                       std::initializer_list<std::pair<const char*, nb::handle>> fields);

// One field of a record: at most one of a default value (None is one) and
// a factory called for each new instance (`dataclasses.field(default_factory=...)`).
struct RecordField {
    const char* name;
    nb::handle type;
    nb::handle default_value = nb::handle();
    nb::handle default_factory = nb::handle();
};

// The same record with defaults and default factories (fields without one
// come first, as in a class statement), and `post_init`, called with the new
// instance, as its `__post_init__` when it is valid.
nb::object make_record(nb::handle module, const char* name, std::initializer_list<RecordField> fields,
                       nb::handle post_init);

// The same with a C++ `post_init`, bound as the record's own
// `__post_init__(self)` method, as a class statement would define it.
nb::object make_record(nb::handle module, const char* name, std::initializer_list<RecordField> fields,
                       void (*post_init)(nb::object self));

// `class name(*bases): pass` in the module; its methods are added afterwards
// with def_method, so they bind and override like Python's own.
nb::object make_class(nb::handle module, const char* name, nb::handle bases);

}  // namespace bridge
