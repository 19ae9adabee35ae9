// SQLite's result code of a database error, as the modules that tell a
// passing condition (a lock, a full disk) from a fault read it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "builtins.hpp"

namespace bridge {

namespace nb = nanobind;

// SQLite's primary result codes that the agent waits out.
enum class SqliteCode { busy = 5, locked = 6, full = 13 };

// The primary result code of a SQLite error, SQLAlchemy's wrapper included
// (it keeps the driver's error as `orig`); nothing for any other error.
inline std::optional<SqliteCode> sqlite_code(nb::handle error) {
    nb::object driver_error = getattr_or(error, "orig", error);
    nb::object code = getattr_or(driver_error, "sqlite_errorcode", nb::none());
    if (!nb::isinstance<nb::int_>(code))
        return std::nullopt;
    return static_cast<SqliteCode>(nb::cast<int>(code) & 0xFF);
}

}  // namespace bridge
