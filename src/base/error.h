// Error values with a kind callers can test, and the Result type every operation returns.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

// The kinds that callers tell apart; everything else is Generic with its message.
enum class ErrorKind {
  Generic,
  InvalidProfile,
  NotFound,
  NotSupported,
  IO,
  // A core that ended on its own during a start; its exit has been handled (reported, counted,
  // reconnected or given up) by the runner, which already set the state.
  CoreExited,
  // A start that a Stop asked for during its course ended: nothing failed, so nobody is told.
  Cancelled,
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : message_(std::move(message)) {}

  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& Message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::Generic;
  std::string message_;
};

// A std::expected that must not be dropped: ignoring a failure is a compile error (the build
// treats unused results as errors), and a caller that means to ignore one says so with a cast
// to void and a comment on why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace base

// Propagates the error of a Result-returning expression; yields its value otherwise.
#define TRY(expr)                                                 \
  ({                                                              \
    auto&& try_result_ = (expr);                                  \
    if (!try_result_) return std::unexpected(try_result_.error()); \
    std::move(*try_result_);                                      \
  })
