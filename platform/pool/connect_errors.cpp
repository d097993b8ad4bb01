#include "platform/pool/connect_errors.hpp"

#include <fmt/format.h>
#include <openssl/x509.h>

namespace platform::pool::connect_errors {

std::string lookup_failed(const boost::system::error_code& ec) {
  return "failed to lookup address information: " + ec.message();
}

std::string tcp_failed(const boost::system::error_code& ec) {
  return "failed to open TCP connection: " + ec.message();
}

std::string tls_failed(const boost::system::error_code& ec, long verify_result) {
  std::string out = "tls handshake failed: " + ec.message();
  if (verify_result != X509_V_OK) {
    out += fmt::format(" (certificate verification: {})", X509_verify_cert_error_string(verify_result));
  }
  return out;
}

std::string upgrade_declined(unsigned status) {
  return fmt::format("websocket upgrade declined with HTTP status {}", status);
}

std::string handshake_failed(const boost::system::error_code& ec) {
  return "websocket handshake failed: " + ec.message();
}

std::string timed_out(std::chrono::milliseconds limit, std::string_view stage) {
  return fmt::format("timed out after {:.3f}s while {}", static_cast<double>(limit.count()) / 1000.0, stage);
}

}  // namespace platform::pool::connect_errors
