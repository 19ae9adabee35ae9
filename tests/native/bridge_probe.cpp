// A module for the bridge's tests: each function exercises one trait of
// Task, AsyncGen or the helpers, the way a deliverable module would use it.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <thread>

#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace bridge::literals;

namespace {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

nb::object sleep(double seconds) { return globals["asyncio"].attr("sleep")(seconds); }

bridge::Task<nb::object> sleep_then_tuple() {
    co_await sleep(0);
    co_return nb::make_tuple(1, "two", nb::none());
}

bridge::Task<nb::object> echo(nb::object value) {
    co_await sleep(0);
    co_return value;
}

bridge::Task<nb::object> await_value(nb::object awaitable) { co_return co_await awaitable; }

bridge::Task<int> add_later(int a, int b) {
    co_await sleep(0);
    co_return a + b;
}

// C++ awaiting C++: the inner Task is awaited as the coroutine it becomes.
bridge::Task<int> add_twice(int a, int b) {
    int first = co_await add_later(a, b);
    int second = co_await add_later(first, b);
    co_return second;
}

bridge::Task<void> fail_later(std::string message) {
    co_await sleep(0);
    bridge::raise(PyExc_ValueError, message);
}

bridge::Task<void> raise_named(std::string module, std::string name, nb::tuple args, nb::dict kwargs) {
    co_await sleep(0);
    nb::object cls = nb::module_::import_(module.c_str()).attr(name.c_str());
    bridge::raise_instance(cls(*args, **kwargs));
}

// Returns the error an awaitable raised as a plain value.
bridge::Task<nb::object> error_of(nb::object awaitable) {
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        co_return nb::borrow(e.value());
    }
    co_return nb::none();
}

// A C++ catch that logs the Python error with its traceback.
bridge::Task<std::string> log_failure(nb::object awaitable) {
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        bridge::Handling handling(e);
        logger.exception("awaiting %s failed", "the probe");
        co_return bridge::format_exc();
    }
    co_return "";
}

// Replaces the error: the replaced one stays as the implicit context only.
bridge::Task<void> replace_error(nb::object awaitable) {
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        bridge::Handling handling(e);
        bridge::raise(PyExc_ValueError, "replaced: " + nb::cast<std::string>(nb::str(e.value())));
    }
}

// Cleanup that itself awaits before the cancellation goes on.
bridge::Task<nb::object> cleanup_on_cancel(nb::object awaitable, nb::list events) {
    bridge::CaughtError cancelled;
    try {
        co_return co_await awaitable;
    } catch (nb::python_error& e) {
        if (!bridge::is_instance(e, globals["asyncio"].attr("CancelledError")))
            throw;
        cancelled = e;
    }
    events.append("cancelled");
    co_await sleep(0);
    events.append("cleaned up");
    cancelled.rethrow();
}

// Errors leaving the module's functions, sync and async: each passes
// through the bound function and gets its traceback entry.
void fail_now(std::string message) { bridge::raise(PyExc_ValueError, message); }

// One bound function calling another through the module's globals.
nb::object call_global(std::string name, nb::tuple args) { return globals[name.c_str()](*args); }

bridge::Task<nb::object> await_global(std::string name, nb::tuple args) {
    nb::object awaitable = globals[name.c_str()](*args);
    co_return co_await awaitable;
}

bridge::AsyncGen<nb::object> yield_then_fail(std::string message) {
    co_yield nb::int_(0);
    bridge::raise(PyExc_ValueError, message);
}

bridge::AsyncGen<nb::object> count_to(int n) {
    for (int i = 0; i < n; ++i) {
        co_await sleep(0);
        co_yield nb::int_(i);
    }
}

// A generator for contextlib.asynccontextmanager that records what reached it.
bridge::AsyncGen<nb::object> managed(nb::list events, nb::object value) {
    events.append("enter");
    bridge::CaughtError failure;
    try {
        nb::object sent = co_yield value;
        events.append(nb::make_tuple("sent", sent));
    } catch (nb::python_error& e) {
        failure = e;
    }
    events.append(failure ? nb::str("error {}").format(failure.value().type().attr("__name__"))
                          : nb::str("exit"));
    co_await sleep(0);
    events.append("closed");
    if (failure)
        failure.rethrow();
}

bridge::Task<nb::object> with_manager(nb::object manager, nb::object awaitable) {
    nb::object result = nb::none();
    co_await bridge::async_with(manager, [&](nb::object value) -> bridge::Task<void> {
        nb::object awaited = co_await awaitable;
        result = nb::make_tuple(value, awaited);
    });
    co_return result;
}

// `with manager as value: awaited = await awaitable` inside a coroutine.
bridge::Task<nb::object> with_sync_manager(nb::object manager, nb::object awaitable) {
    nb::object result = nb::none();
    co_await bridge::with_block_async(manager, [&](nb::object value) -> bridge::Task<void> {
        nb::object awaited = co_await awaitable;
        result = nb::make_tuple(value, awaited);
    });
    co_return result;
}

// Rolls back after an ordinary error, awaiting while that error is handled.
bridge::Task<void> fail_then_cleanup(nb::object body, nb::object cleanup) {
    bridge::CaughtError failure;
    try {
        co_await body;
    } catch (nb::python_error& e) {
        failure = e;
    }
    if (failure) {
        co_await bridge::while_handling(failure, cleanup);
        failure.rethrow();
    }
}

// `await target.method(*args)`, awaited from C++.
bridge::Task<nb::object> await_method(nb::object target, std::string method, nb::args args) {
    nb::object awaitable = target.attr(method.c_str())(*args);
    co_return co_await awaitable;
}

// What `report()` says right after an await made while handling the body's
// error: the error must no longer count as handled.
bridge::Task<nb::object> report_after_handled_await(nb::object body, nb::object cleanup, nb::object report) {
    bridge::CaughtError failure;
    try {
        co_await body;
    } catch (nb::python_error& e) {
        failure = e;
    }
    co_await bridge::while_handling(failure, cleanup);
    co_return report();
}

// The same when the awaited operand is not awaitable at all.
bridge::Task<nb::object> report_after_refused_await(nb::object body, nb::object report) {
    bridge::CaughtError failure;
    try {
        co_await body;
    } catch (nb::python_error& e) {
        failure = e;
    }
    try {
        co_await bridge::while_handling(failure, nb::int_(1));
    } catch (nb::python_error&) {
    }
    co_await sleep(0);
    co_return report();
}

// `await function()`: the awaited temporary must not hide from the collector.
bridge::Task<nb::object> await_result_of(nb::object function) { co_return co_await function(); }

bridge::Task<int> nesting_depth(int n) {
    if (n == 0)
        co_return 0;
    int below = co_await nesting_depth(n - 1);
    co_return below + 1;
}

// Holds `holder` (a parameter) and what `make` gives (a Local) across an
// await, as a store operation holds its session and its record.
bridge::Task<nb::object> hold_across(nb::object holder, nb::object make, nb::object awaitable) {
    bridge::Local made = make();
    co_await awaitable;
    co_return nb::make_tuple(holder, made);
}

// A Task and an AsyncGen made and dropped inside C++, never reaching Python:
// the object block their frames live in is freed with them, and what their
// parameters hold is released.
bridge::Task<nb::object> give_back(nb::object value) { co_return value; }
bridge::AsyncGen<nb::object> yield_back(nb::object value) { co_yield value; }

void make_and_drop(nb::object value) {
    bridge::Task<nb::object> task = give_back(value);
    bridge::AsyncGen<nb::object> gen = yield_back(value);
}

// For the benchmarks: the cheapest coroutine, and a loop of awaits through
// a module global, as module code writes them.
bridge::Task<nb::object> trivial() { co_return nb::int_(1); }

// The error path: a coroutine that fails at once.
bridge::Task<void> fail_at_once(std::string message) {
    fail_now(std::move(message));
    co_return;
}

bridge::Task<void> sleep_loop(int n) {
    for (int i = 0; i < n; ++i)
        co_await globals["asyncio"_id].attr("sleep"_id)(0);
}

struct Probe {
    int base = 10;
};

bridge::Task<int> probe_add(Probe& self, int a, int b, int c) {
    co_await sleep(0);
    co_return self.base + a + b + c;
}

void probe_fail(Probe&, std::string message) { fail_now(std::move(message)); }

bridge::Task<void> probe_fail_later(Probe&, std::string message) {
    co_await sleep(0);
    fail_now(std::move(message));
}

std::uint64_t sum_without_gil(std::uint64_t n) {
    return bridge::without_gil([n] {
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < n; ++i)
            total += i % 7;
        return total;
    });
}

void call_from_thread(nb::object callback, int times) {
    std::thread worker([&] {
        for (int i = 0; i < times; ++i)
            bridge::with_gil([&] { callback(i); });
    });
    bridge::without_gil([&] { worker.join(); });
}

nb::object find_attribute(nb::object obj, nb::object name) {
    std::optional<nb::object> value = bridge::find_attribute(obj, name);
    return value ? nb::make_tuple(true, *value) : nb::make_tuple(false, nb::none());
}

nb::object getattr_or(nb::object obj, std::string name, nb::object fallback) {
    return bridge::getattr_or(obj, name.c_str(), fallback);
}

bool contains(nb::object container, nb::object item) { return bridge::contains(container, item); }

bool truth(nb::object value) { return bridge::truth(value); }

// Two accessors as the arguments of one call: read in order, the first
// that fails raises.
void log_names(nb::object first, nb::object second) {
    logger.info("%s and %s", first.attr("name"), second.attr("name"));
}

void raise_names(nb::object first, nb::object second) {
    bridge::raise(PyExc_ValueError, first.attr("name"), second.attr("name"));
}

nb::object call_names(nb::object callable, nb::object first, nb::object second) {
    return bridge::call(callable, first.attr("name"), second.attr("name"));
}

// A message composed before logging, and a keyword for the logging call.
void log_composed(nb::object value) {
    logger.warning(nb::str("composed with {}").format(value), "stacklevel"_a = 1);
}

void reraise() { bridge::reraise(); }

void reraise_while_handling(nb::object error) {
    bridge::Handling handling(bridge::CaughtError::of(error));
    bridge::reraise();
}

}  // namespace

NB_MODULE(_bridge_probe, m) {
    globals.bind(m);
    globals.import_module("asyncio", "asyncio");
    logger.bind("_bridge_probe");

    bridge::def_async(m, "sleep_then_tuple", &sleep_then_tuple);
    bridge::def_async(m, "echo", &echo, "value"_a);
    bridge::def_async(m, "await_value", &await_value, "awaitable"_a);
    bridge::def_async(m, "add_twice", &add_twice, "a"_a, "b"_a);
    bridge::def_async(m, "fail_later", &fail_later, "message"_a);
    bridge::def_function(m, "fail_now", &fail_now, "message"_a);
    bridge::def_function(m, "call_global", &call_global, "name"_a, "args"_a);
    bridge::def_async(m, "await_global", &await_global, "name"_a, "args"_a);
    bridge::def_async_gen(m, "yield_then_fail", &yield_then_fail, "message"_a);
    bridge::def_async(m, "raise_named", &raise_named, "module"_a, "name"_a, "args"_a, "kwargs"_a);
    bridge::def_async(m, "error_of", &error_of, "awaitable"_a);
    bridge::def_async(m, "log_failure", &log_failure, "awaitable"_a);
    bridge::def_async(m, "replace_error", &replace_error, "awaitable"_a);
    bridge::def_async(m, "cleanup_on_cancel", &cleanup_on_cancel, "awaitable"_a, "events"_a);
    bridge::def_async(m, "with_manager", &with_manager, "manager"_a, "awaitable"_a);
    bridge::def_async(m, "with_sync_manager", &with_sync_manager, "manager"_a, "awaitable"_a);
    m.def("await_method", &await_method, "target"_a, "method"_a, "args"_a);
    bridge::def_async(m, "fail_then_cleanup", &fail_then_cleanup, "body"_a, "cleanup"_a);
    bridge::def_async(m, "report_after_handled_await", &report_after_handled_await, "body"_a, "cleanup"_a,
                      "report"_a);
    bridge::def_async(m, "report_after_refused_await", &report_after_refused_await, "body"_a, "report"_a);
    bridge::def_async(m, "await_result_of", &await_result_of, "function"_a);
    bridge::def_async(m, "nesting_depth", &nesting_depth, "n"_a);
    bridge::def_function(m, "make_and_drop", &make_and_drop, "value"_a);
    bridge::def_async(m, "trivial", &trivial);
    bridge::def_async(m, "fail_at_once", &fail_at_once, "message"_a);
    bridge::def_async(m, "sleep_loop", &sleep_loop, "n"_a);
    bridge::def_async(m, "hold_across", &hold_across, "holder"_a, "make"_a, "awaitable"_a);
    nb::object count = bridge::def_async_gen(m, "count_to", &count_to, "n"_a = 3);
    nb::dict count_annotations;
    count_annotations["n"] = nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type));
    count.attr("__annotations__") = count_annotations;
    bridge::def_async_gen(m, "managed", &managed, "events"_a, "value"_a = nb::none());
    bridge::def_function(m, "sum_without_gil", &sum_without_gil, "n"_a);
    bridge::def_function(m, "call_from_thread", &call_from_thread, "callback"_a, "times"_a);

    bridge::def_function(m, "find_attribute", &find_attribute, "obj"_a, "name"_a);
    bridge::def_function(m, "getattr_or", &getattr_or, "obj"_a, "name"_a, "fallback"_a);
    bridge::def_function(m, "contains", &contains, "container"_a, "item"_a);
    bridge::def_function(m, "truth", &truth, "value"_a);
    bridge::def_function(m, "log_composed", &log_composed, "value"_a);
    bridge::def_function(m, "log_names", &log_names, "first"_a, "second"_a);
    bridge::def_function(m, "raise_names", &raise_names, "first"_a, "second"_a);
    bridge::def_function(m, "call_names", &call_names, "callable"_a, "first"_a, "second"_a);
    bridge::def_function(m, "reraise", &reraise);
    bridge::def_function(m, "reraise_while_handling", &reraise_while_handling, "error"_a);
    nb::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    bridge::annotate(bridge::def_function(m, "annotated", &sum_without_gil, "n"_a),
                     {{"n", int_type}, {"return", int_type}});
    m.attr("Colour") = bridge::make_str_enum(m, "Colour", {{"RED", "red"}, {"GREEN", "green"}});
    m.attr("Point") = bridge::make_record(m, "Point", {{"x", int_type}, {"y", int_type}});

    // The one-statement form: names, annotations, defaults and return together.
    nb::object int_ = bridge::builtin("int"), str_ = bridge::builtin("str");
    bridge::def_async(m, "add_signed", &add_later, bridge::arg("a", int_), bridge::arg("b", int_) = 2,
                      bridge::returns(int_));
    bridge::def_function(m, "labelled", &getattr_or, bridge::arg("obj"), nb::kw_only(),
                         bridge::arg("name", str_), bridge::arg("fallback", bridge::typing("Any")) = nb::none());
    bridge::def_async_gen(m, "managed_block", &managed, bridge::arg("events", bridge::builtin("list")),
                          bridge::arg("value") = nb::none(),
                          bridge::decorated_by(nb::module_::import_("contextlib").attr("asynccontextmanager")));
    bridge::make_str_enum(m, "Shape", {{"ROUND", "round"}});
    bridge::make_record(m, "Size", {{"width", int_}});

    nb::class_<Probe> probe(m, "Probe");
    probe.def(nb::init<>());
    bridge::def_async_method(probe, "add", &probe_add, "a"_a, "b"_a = 2, nb::kw_only(), "c"_a = 3);
    bridge::def_method(probe, "fail", &probe_fail, "message"_a);
    bridge::def_async_method(probe, "fail_later", &probe_fail_later, "message"_a);
    bridge::def_function(probe, "fail_static", &fail_now, "message"_a,
                         bridge::decorated_by(bridge::builtin("staticmethod")));
}
