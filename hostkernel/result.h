// Errors with a message, in one style: a function that can fail for a reason worth
// telling returns Result<T>, either its value or an Error with the message that
// says what failed (Result<void>: nothing to give but success). The message is the
// text after "hostkernel: ", passed up unchanged to the one place that reports
// it. No exceptions, no message out-parameter, no empty string for success.
//
//     Result<Plan> parse(std::string_view text);     return Error{"unknown field 'x'"};
//     if (Result<Plan> plan = parse(text); !plan) return Error{plan.error()};
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace hk {

struct Error {
    std::string message;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error.message)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The value; only of a result that is ok.
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // The message; only of a result that is not ok.
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

}  // namespace hk
