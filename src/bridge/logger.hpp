// A module logger: the module's global `logger` (logging.getLogger(module
// name)), called with printf-style arguments passed on untouched, so the
// record keeps `msg` and `args` apart as Python's own calls do. The message
// is C text or, for a message composed before logging, a Python str; keyword
// arguments ("exc_info"_a = true) go to the logging call as they are. The
// arguments are evaluated in order (`item.attr("name")` included), and the
// first that fails raises its error, as in a Python call.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "call.hpp"
#include "module_globals.hpp"

namespace bridge {

class Logger {
public:
    explicit Logger(const ModuleGlobals& globals) : globals_(globals) {}

    // Binds `logger = logging.getLogger(module_name)` in the module.
    void bind(const char* module_name) const;

    template <class Msg, class... Args> void info(Msg msg, Args&&... args) const {
        log("info", msg, std::forward<Args>(args)...);
    }
    template <class Msg, class... Args> void warning(Msg msg, Args&&... args) const {
        log("warning", msg, std::forward<Args>(args)...);
    }
    template <class Msg, class... Args> void error(Msg msg, Args&&... args) const {
        log("error", msg, std::forward<Args>(args)...);
    }
    // Logs the exception being handled with its traceback: call it inside a
    // bridge::Handling scope.
    template <class Msg, class... Args> void exception(Msg msg, Args&&... args) const {
        log("exception", msg, std::forward<Args>(args)...);
    }

private:
    template <class Msg, class... Args> void log(const char* level, Msg msg, Args&&... args) const {
        nb::object method = globals_["logger"].attr(level);
        call(method, msg, std::forward<Args>(args)...);
    }

    const ModuleGlobals& globals_;
};

inline void Logger::bind(const char* module_name) const {
    globals_.set("logger", nb::module_::import_("logging").attr("getLogger")(module_name));
}

}  // namespace bridge
