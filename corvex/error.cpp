#include "corvex/error.hpp"

namespace corvex {

std::string_view debug_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Protocol: return "Protocol";
    case ErrorKind::IO: return "IO";
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Migration: return "Migration";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}

std::string_view display_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Protocol: return "nostr protocol error";
    case ErrorKind::IO: return "I/O error";
    case ErrorKind::Storage: return "storage error";
    case ErrorKind::Migration: return "migration error";
    case ErrorKind::Unsupported: return "the operation is known but not supported";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

std::string Error::display() const {
  if (message_) return *message_;
  return std::string(display_text(kind_));
}

std::string Error::debug() const {
  std::string out = "Error(";
  out += debug_name(kind_);
  if (source_) {
    out += ", ";
    out += source_->debug();
  } else if (message_) {
    out += ", \"";
    out += *message_;
    out += "\"";
  }
  out += ")";
  return out;
}

platform::Error Error::to_platform() const {
  platform::ErrorKind k = platform::ErrorKind::Other;
  switch (kind_) {
    case ErrorKind::Protocol: k = platform::ErrorKind::Protocol; break;
    case ErrorKind::IO: k = platform::ErrorKind::Io; break;
    case ErrorKind::Storage:
    case ErrorKind::Migration: k = platform::ErrorKind::Database; break;
    case ErrorKind::Unsupported: k = platform::ErrorKind::Unsupported; break;
    case ErrorKind::Other: k = platform::ErrorKind::Other; break;
  }
  return platform::Error(display(), k);
}

}  // namespace corvex
