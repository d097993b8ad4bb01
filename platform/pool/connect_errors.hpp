#pragma once
// Error texts of failed connection attempts. Callers classify failures by
// substring (a lookup failure, a TLS or certificate failure, a refused
// WebSocket upgrade, a timeout), so these texts are part of the interface:
// they never carry the host name or a server-supplied reason phrase, which
// could smuggle in words that change the classification.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace platform::pool::connect_errors {

// "failed to lookup address information: ..."
std::string lookup_failed(const boost::system::error_code& ec);
// "failed to open TCP connection: ..." (the system's text, e.g. "Connection refused")
std::string tcp_failed(const boost::system::error_code& ec);
// "tls handshake failed: ..." with OpenSSL's reason and, when the peer's
// certificate was refused, the verification result ("... certificate ...").
std::string tls_failed(const boost::system::error_code& ec, long verify_result);
// "websocket upgrade declined with HTTP status 403"
std::string upgrade_declined(unsigned status);
// "websocket handshake failed: ..." for other handshake errors.
std::string handshake_failed(const boost::system::error_code& ec);
// "timed out after 10.000s while <stage>"; stage never says "websocket", so
// a timeout is never mistaken for a protocol failure.
std::string timed_out(std::chrono::milliseconds limit, std::string_view stage);

}  // namespace platform::pool::connect_errors
