// Python builtins with their exact error rules. nanobind's getattr with a
// default and its hasattr swallow every error; Python's own treat only
// AttributeError as "absent" and let any other error of the attribute read
// (a failing property, a module that raises on access) propagate. Code that
// mirrors Python behaviour needs the latter.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

namespace bridge {

namespace nb = nanobind;

// The attribute, or nothing when reading it raises AttributeError.
std::optional<nb::object> find_attribute(nb::handle obj, nb::handle name);
std::optional<nb::object> find_attribute(nb::handle obj, const char* name);

// getattr(obj, name, fallback).
nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback);

// bool(value), errors of __bool__ or __len__ propagate.
bool truth(nb::handle value);

// `item in container`, for any container (errors of __contains__ or
// __eq__ propagate).
bool contains(nb::handle container, nb::handle item);

// `first, second = value`: any iterable of exactly two items, with Python's
// errors for another count or a value that is not iterable.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

}  // namespace bridge
