// Errors are values: a message, an optional cause, and a kind where a caller
// needs to branch (a time-out). Result<T> carries either a value or an Error.
#pragma once

#include "core/expected.hpp"
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn {

enum class ErrorKind { generic, timeout };

class Error {
public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text shown to a user: every prefix and the cause's text.
  [[nodiscard]] const std::string &message() const { return message_; }
  // The wrapped error, or nullptr for an error that starts a chain.
  [[nodiscard]] const Error *cause() const { return cause_.get(); }
  // The kind of the innermost error of the chain.
  [[nodiscard]] ErrorKind kind() const { return cause_ ? cause_->kind() : kind_; }
  [[nodiscard]] bool isTimeout() const { return kind() == ErrorKind::timeout; }

  friend Error wrap(std::string_view prefix, Error cause);

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_;
};

// wrap("registering with relay", err) reads "registering with relay: <err>"
// and keeps err as the cause.
inline Error wrap(std::string_view prefix, Error cause) {
  Error e(fmt::format("{}: {}", prefix, cause.message()));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <typename T = void> using Result = Expected<T, Error>;

// fail("...") and fail(fmt, args...) build the unexpected side of a Result.
inline Unexpected<Error> fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
Unexpected<Error> fail(fmt::format_string<Args...> format, Args &&...args) {
  return Unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline Unexpected<Error> fail(Error error) { return Unexpected<Error>(std::move(error)); }
inline Unexpected<Error> failWrapped(std::string_view prefix, Error cause) {
  return Unexpected<Error>(wrap(prefix, std::move(cause)));
}

} // namespace quarn

// QUARN_TRY(var, expr): evaluates expr (a Result<T>); returns its error from the
// calling function, or moves the value into a new variable `var`.
#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)
#define QUARN_TRY(var, expr)                                                                       \
  auto QUARN_CONCAT(quarn_try_, __LINE__) = (expr);                                                \
  if (!QUARN_CONCAT(quarn_try_, __LINE__))                                                         \
    return ::quarn::Unexpected<::quarn::Error>(                                                    \
        std::move(QUARN_CONCAT(quarn_try_, __LINE__).error()));                                    \
  auto var = std::move(*QUARN_CONCAT(quarn_try_, __LINE__))
