// Error values: every fallible operation returns an Error or a Result<T>
// instead of throwing, and callers add context as the error climbs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// An error message, or nothing on success. The message is the whole chain of
// contexts, outermost first: "registering with relay: Post ...: refused".
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  bool ok() const { return !message_.has_value(); }
  explicit operator bool() const { return !ok(); }

  // The message; empty on success.
  const std::string& message() const;

 private:
  std::optional<std::string> message_;
};

// Returns `cause` prefixed with "context: ", or success when `cause` is
// success.
Error Wrap(std::string_view context, const Error& cause);

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }

  // The error; success when this holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace util
