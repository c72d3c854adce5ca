#pragma once
// Failures are values: a Result holds either the value or a readable message.

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace korvath {

struct Error {
    std::string message;
    // The failure this one wraps (a system error under "writing {}"), for callers that walk
    // the chain; the message alone is what is shown. Null when there is none.
    std::shared_ptr<const Error> cause = nullptr;
};

// The message followed by each cause's, joined by ": " ("creating /x: Permission denied"),
// for the places that tell the user why, not only what failed.
inline std::string message_with_causes(const Error& e) {
    std::string text = e.message;
    for (const Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) {
        if (c->message.empty()) continue;
        text += ": ";
        text += c->message;
    }
    return text;
}

// An Error whose message is formatted with libfmt ("Could not open {}: {}").
template <class... Args>
Error fail(fmt::format_string<Args...> f, Args&&... args) {
    return Error{fmt::format(f, std::forward<Args>(args)...)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const {
        assert(!ok() && "error() of a successful Result");
        return std::get<1>(v_).message;
    }
    const Error& failure() const {
        assert(!ok() && "failure() of a successful Result");
        return std::get<1>(v_);
    }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace korvath
