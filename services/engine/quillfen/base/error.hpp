// Errors that carry a kind and a chain of context messages, and the Result type
// every module returns across its boundary.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillfen {

enum class ErrorKind {
  other,
  not_found,
  bad_wav,
  stale,
  argument,
  native,
  io,
  disk_full,  // the disk (or the user's quota) is full
  parse,
  not_fetched,  // model files not (yet) in the hub cache
  damaged,      // a stored file that no longer reads as what it holds
  not_loaded,   // the models did not load; a later try may
};

std::string_view kind_name(ErrorKind kind);

// An error: the innermost cause first created, then context added on the way out.
// Each link may carry a kind; `is` asks whether any link of the chain has it.
class Error {
 public:
  Error(ErrorKind kind, std::string message);

  template <class... Args>
  static Error make(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return Error(kind, fmt::format(format, std::forward<Args>(args)...));
  }

  // Adds an outer context message ("reading /path"), optionally with a kind of its own.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;
  Error& context(ErrorKind kind, std::string message) &;
  Error&& context(ErrorKind kind, std::string message) &&;

  // The kind of the outermost link that has one (the cause's kind when no context set one).
  ErrorKind kind() const;
  bool is(ErrorKind kind) const;

  // For a failure that may pass by itself: how long until trying again makes sense.
  Error& retry_after(std::chrono::seconds wait) &;
  Error&& retry_after(std::chrono::seconds wait) &&;
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

  // The messages, outermost first.
  std::vector<std::string> chain() const;
  // The innermost message alone.
  const std::string& cause() const { return links_.front().message; }
  // The chain joined with ": ", outermost first.
  std::string message() const;

 private:
  struct Link {
    std::optional<ErrorKind> kind;
    std::string message;
  };
  std::vector<Link> links_;  // innermost first
  std::optional<std::chrono::seconds> retry_after_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error::make(kind, format, std::forward<Args>(args)...));
}

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) result.error().context(std::move(message));
  return result;
}

}  // namespace quillfen

template <>
struct fmt::formatter<quillfen::Error> : fmt::formatter<std::string_view> {
  auto format(const quillfen::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagation helpers for functions that return a Result (not for coroutines).
// QF_TRY(expr) yields the value of a Result or returns its error from the enclosing function;
// QF_CHECK(expr) does the same for a Result whose value is not needed.
#define QF_TRY(...)                                                            \
  ({                                                                           \
    auto&& qf_try_result_ = (__VA_ARGS__);                                     \
    if (!qf_try_result_) return ::quillfen::fail(std::move(qf_try_result_).error()); \
    std::move(*qf_try_result_);                                                \
  })

#define QF_CHECK(...)                                                          \
  do {                                                                         \
    auto&& qf_check_result_ = (__VA_ARGS__);                                   \
    if (!qf_check_result_) return ::quillfen::fail(std::move(qf_check_result_).error()); \
  } while (false)
