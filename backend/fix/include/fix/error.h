// Error values.
//
// An Error is either "no error" (the default, costs one null pointer) or a
// message text with a time-out bit. The time-out bit is set only by code that
// saw a deadline pass (a connect, a TLS handshake, a proxy dialogue, a read or
// a write); wrapping an error keeps the bit, so the reader task can tell a read
// that merely timed out from one that failed.
//
// Wrapping embeds the inner error's message in the outer text, e.g.
//   Error::Wrap(err, "failed to send logon: {}")  ->  "failed to send logon: i/o timeout"
//
// Errors are values: copy them freely between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace fix {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A failure with the given text.
  static Error New(std::string message) { return Error(std::move(message), false); }
  // A failure because a deadline passed.
  static Error Timeout(std::string message) { return Error(std::move(message), true); }

  // A failure whose text is formatted with fmt.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // Embeds `inner`'s text into `f` (which has exactly one "{}") and keeps its
  // time-out bit. Wrapping "no error" yields "no error".
  static Error Wrap(const Error& inner, fmt::format_string<std::string_view> f) {
    if (inner.ok()) return Error();
    return Error(fmt::format(f, inner.message()), inner.isTimeout());
  }

  bool ok() const { return rep_ == nullptr; }
  // The message text; empty for "no error".
  std::string_view message() const { return rep_ ? std::string_view(rep_->message) : std::string_view(); }
  bool isTimeout() const { return rep_ != nullptr && rep_->timeout; }

  // Marks a deliberately ignored failure (best-effort steps whose failure changes nothing).
  void IgnoreError() const {}

 private:
  struct Rep {
    std::string message;
    bool timeout;
  };
  Error(std::string message, bool timeout) : rep_(std::make_shared<const Rep>(Rep{std::move(message), timeout})) {}

  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fix

// "{}" on an Error prints its message.
template <>
struct fmt::formatter<fix::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fix::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
