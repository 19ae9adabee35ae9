// The traceback entries of a module's functions. Python adds an entry to an
// error's traceback for every frame the error passes through; a C++ function
// has no Python frame, so the bridge adds the entry itself, for each bound
// function (plain, method, coroutine, async generator) an error leaves. Only
// errors pay: nothing of this runs on a call that succeeds.
//
// The entry's frame is made for the function's code object, which names the
// C++ source file of the module and has the line of the binding statement
// (the function's definition, as Python sees it) as its first line. The
// entry's line is the line of the co_await or co_yield where the error
// arrived, when that is known and in the same file, else the first line.
#pragma once

#include <nanobind/nanobind.h>

#include <source_location>

namespace bridge::detail {

namespace nb = nanobind;

// Prepends the entry of `function` (a bound function) to the traceback of
// `error` (an exception instance, which stays the same object), at `where`
// when given. A failure to build it leaves the error as it was.
void add_traceback_entry(nb::handle error, nb::handle function,
                         const std::source_location* where = nullptr) noexcept;

// The same for an error leaving the body of a coroutine or async generator,
// unless its newest entry is the function's already (the error arrived at
// one of its awaits, which added it, as Python does only once per frame).
void add_leaving_entry(nb::handle error, nb::handle function) noexcept;

// The same for the error set in Python now (a plain function that failed).
void add_entry_to_current_error(nb::handle function) noexcept;

}  // namespace bridge::detail
