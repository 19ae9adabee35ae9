// Running long pure-C++ work without the GIL, and calling back into Python
// from threads that Python did not start.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace bridge {

// Runs `work` with the GIL released. `work` must not touch Python objects.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    nanobind::gil_scoped_release release;
    return std::forward<Work>(work)();
}

// Runs `callback` holding the GIL, from any thread.
template <class Callback>
decltype(auto) with_gil(Callback&& callback) {
    nanobind::gil_scoped_acquire acquire;
    return std::forward<Callback>(callback)();
}

}  // namespace bridge
