#pragma once
// The error of every asynchronous event-database operation. It is deliberately
// small: a kind callers branch on, an optional message, and an optional source
// (the underlying error object) that can be inspected by those who know its
// type. Stores convert their own errors into this one at the interface.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace corvex {

enum class ErrorKind {
  Protocol,
  IO,
  Storage,
  Migration,
  Unsupported,
  Other,
};

// Enumerator name, e.g. "Storage".
std::string_view debug_name(ErrorKind kind);
// The text an Error of this kind shows when it has no message.
std::string_view display_text(ErrorKind kind);

// An underlying cause carried by an Error. Implementations are immutable, so a
// source can be shared between threads.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

class Error {
 public:
  // Kind alone.
  explicit Error(ErrorKind kind) : kind_(kind) {}
  // Kind with a fixed message.
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // Kind with a source; the message is the source's display text, rendered once.
  Error(ErrorKind kind, std::shared_ptr<const ErrorSource> source)
      : kind_(kind), message_(source ? std::optional<std::string>(source->display()) : std::nullopt),
        source_(std::move(source)) {}

  ErrorKind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }
  // The underlying cause, or null for the first two shapes.
  const ErrorSource* source() const { return source_.get(); }
  const std::shared_ptr<const ErrorSource>& shared_source() const { return source_; }

  // The message when there is one, otherwise the kind's text.
  std::string display() const;
  // "Error(Storage)", "Error(Other, \"text\")" or "Error(Storage, <source debug>)".
  std::string debug() const;

  // The same error as the project-wide error value, for callers that work in
  // platform::Result.
  platform::Error to_platform() const;

 private:
  ErrorKind kind_;
  std::optional<std::string> message_;
  std::shared_ptr<const ErrorSource> source_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvex
