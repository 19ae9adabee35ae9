// bridge::Local: a Python object kept in a local variable of a coroutine
// body across its awaits.
//
// Python's cycle collector sees everything a suspended Python frame holds.
// A C++ frame is opaque to it: an nb::object local that is part of a
// reference cycle (a plug-in that keeps the running task on the record the
// frame holds) would keep the whole cycle alive for ever. The bridge already
// shows the collector what a coroutine awaits and its parameters; a Local
// registers itself with the frame that is running when it is made, so the
// collector sees it too. It is an nb::object in every other respect.
//
// Only for variables of a Task or AsyncGen body (not for members of objects
// that outlive the frame). A plain nb::object local is still fine when it is
// not held across an await, or cannot reach back to the coroutine.
#pragma once

#include <type_traits>
#include <utility>

#include "frame.hpp"

namespace bridge {

class Local : public nb::object {
public:
    Local() { attach(); }
    template <class T>
        requires std::is_convertible_v<T, nb::object>
    Local(T&& value) : nb::object(std::forward<T>(value)) {
        attach();
    }
    Local(const Local& other) : nb::object(other) { attach(); }
    Local(Local&& other) noexcept : nb::object(std::move(other)) { attach(); }
    Local& operator=(const Local& other) {
        nb::object::operator=(other);
        return *this;
    }
    Local& operator=(Local&& other) noexcept {
        nb::object::operator=(std::move(other));
        return *this;
    }
    template <class T>
        requires std::is_convertible_v<T, nb::object>
    Local& operator=(T&& value) {
        nb::object::operator=(nb::object(std::forward<T>(value)));
        return *this;
    }
    ~Local() { detach(); }

private:
    void attach();
    void detach() noexcept;

    detail::PromiseBase* owner_ = nullptr;
    detail::VisibleSlot slot_;
};

}  // namespace bridge
