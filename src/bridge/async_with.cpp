#include "async_with.hpp"

#include "builtins.hpp"

namespace bridge {

AsyncContext::AsyncContext(nb::object manager) : manager_(std::move(manager)) {
    // Like `async with`, look both methods up on the type before entering.
    nb::handle type = manager_.type();
    aexit_ = type.attr("__aexit__");
    type.attr("__aenter__");
}

Task<nb::object> AsyncContext::enter() {
    co_return co_await manager_.type().attr("__aenter__")(manager_);
}

Task<void> AsyncContext::exit(CaughtError error) {
    if (!error) {
        co_await aexit_(manager_, nb::none(), nb::none(), nb::none());
        co_return;
    }
    nb::handle value = error.value();
    nb::object traceback = nb::steal(PyException_GetTraceback(value.ptr()));
    if (!traceback.is_valid())
        traceback = nb::none();
    // Built before the co_await: GCC 12 destroys temporaries of a conditional
    // expression inside a co_await operand twice.
    nb::object exiting = aexit_(manager_, value.type(), value, traceback);
    nb::object suppress = co_await while_handling(error, exiting);
    if (!truth(suppress))
        error.rethrow();
}

}  // namespace bridge
