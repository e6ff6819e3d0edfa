// The core's single error type and the value-or-error result every fallible
// core operation returns.
//
// Errors are plain values: copyable, comparable by kind, safe to pass across
// threads. `Db`, `Json` and `Io` carry the text of the lower error they wrap
// (their `source`); the other kinds carry the message their producer gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velko::core {

class Error {
 public:
  enum class Kind { Db, Json, SchemaTooNew, Content, Platform, Quarantine, Policy, Io, LockPoisoned };

  static Error db(std::string source) { return Error(Kind::Db, std::move(source)); }
  static Error json(std::string source) { return Error(Kind::Json, std::move(source)); }
  static Error schema_too_new(int64_t found, int64_t supported) {
    Error e(Kind::SchemaTooNew, {});
    e.found_ = found;
    e.supported_ = supported;
    return e;
  }
  static Error content(std::string msg) { return Error(Kind::Content, std::move(msg)); }
  static Error platform(std::string msg) { return Error(Kind::Platform, std::move(msg)); }
  static Error quarantine(std::string msg) { return Error(Kind::Quarantine, std::move(msg)); }
  static Error policy(std::string msg) { return Error(Kind::Policy, std::move(msg)); }
  static Error io(std::string source) { return Error(Kind::Io, std::move(source)); }
  // Builds an `Io` error from an errno value: the system's message for it.
  static Error io_errno(int err);
  // An `Io` error naming what failed, then the system's message for errno.
  static Error io_errno(std::string_view what, int err);
  static Error lock_poisoned() { return Error(Kind::LockPoisoned, {}); }

  Kind kind() const { return kind_; }
  // The carried text: the wrapped error's text for Db, Json and Io, the
  // message for Content, Platform, Quarantine and Policy, empty otherwise.
  const std::string& message() const { return message_; }
  int64_t found() const { return found_; }
  int64_t supported() const { return supported_; }

  // Display form, e.g. "database: disk I/O error", "invalid policy: ...".
  std::string text() const;
  // Debug form: the variant name with its value, e.g. `Policy("...")`.
  std::string debug() const;
  // The wrapped lower error's text for Db, Json and Io; nothing otherwise.
  std::optional<std::string> source() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  int64_t found_ = 0;
  int64_t supported_ = 0;
};

// A value of type T or an error of type E: the core's `Error`, or the closed
// error type of a module whose callers branch on more than a text (file
// hashing, the guarded file moves). Accessing the wrong alternative is a
// programming error (checked by assertion in debug builds).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace velko::core

// Propagates the error of a Result-returning expression.
#define VELKO_TRY(expr)                                   \
  do {                                                    \
    auto velko_try_r_ = (expr);                           \
    if (!velko_try_r_.ok()) return std::move(velko_try_r_).error(); \
  } while (0)

#define VELKO_CONCAT_INNER(a, b) a##b
#define VELKO_CONCAT(a, b) VELKO_CONCAT_INNER(a, b)
// Declares `lhs` from the value of a Result-returning expression, or returns
// its error.
#define VELKO_ASSIGN_OR_RETURN(lhs, expr) \
  VELKO_ASSIGN_OR_RETURN_IMPL(VELKO_CONCAT(velko_aor_, __LINE__), lhs, expr)
#define VELKO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
