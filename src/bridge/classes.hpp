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

}  // namespace bridge
