#pragma once
// Errors are values: every fallible operation returns Result<T>. An Error holds
// a chain of context messages, outermost first, and a kind for callers that
// branch on what went wrong.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class ErrorKind {
  Other,
  NotFound,
  AlreadyExists,
  InvalidInput,
  Io,
  Timeout,
  Cancelled,
  Closed,
  Unsupported,
  PermissionDenied,
  Conflict,
  Busy,
  Protocol,
  Database,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : chain_{std::move(message)}, kind_(kind) {}

  // Adds an outer message; the previous messages become its causes.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  Error& with_kind(ErrorKind k) & { kind_ = k; return *this; }
  Error&& with_kind(ErrorKind k) && { kind_ = k; return std::move(*this); }

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message alone.
  const std::string& message() const;
  // The innermost message (the root cause).
  const std::string& root_cause() const;
  // "outer: middle: inner", the form that fits one log field or one line.
  std::string display() const;
  // "Error: outer" and, when there are causes, a blank line, "Caused by:" and
  // the causes one per line, innermost last.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error value: `return fail("bad thing");`
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds context to a failed result and passes a successful one through.
template <class T>
Result<T> ctx(Result<T> r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return r;
}

// For a result whose error is to be re-raised in a caller of another type:
// `if (!r) return fail(std::move(r).error().context("..."));`

}  // namespace platform

// Propagates an error from an expression of Result type, like Rust's `?`:
//   VESK_TRY(auto x, parse(text));
//   VESK_TRY_VOID(save());
#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)
#define VESK_TRY_IMPL(tmp, decl, expr)                                   \
  auto tmp = (expr);                                                     \
  if (!tmp) return ::std::unexpected<::platform::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define VESK_TRY(decl, expr) VESK_TRY_IMPL(VESK_CONCAT(vesk_try_, __LINE__), decl, expr)
#define VESK_TRY_VOID(expr)                                              \
  do {                                                                   \
    auto vesk_try_void_ = (expr);                                        \
    if (!vesk_try_void_) return ::std::unexpected<::platform::Error>(std::move(vesk_try_void_).error()); \
  } while (0)

// The same inside coroutines, which must co_return.
#define VESK_CO_TRY_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                                     \
  if (!tmp) co_return ::std::unexpected<::platform::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define VESK_CO_TRY(decl, expr) VESK_CO_TRY_IMPL(VESK_CONCAT(vesk_cotry_, __LINE__), decl, expr)
#define VESK_CO_TRY_VOID(expr)                                           \
  do {                                                                   \
    auto vesk_cotry_void_ = (expr);                                      \
    if (!vesk_cotry_void_) co_return ::std::unexpected<::platform::Error>(std::move(vesk_cotry_void_).error()); \
  } while (0)
