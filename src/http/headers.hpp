#pragma once
// Header helpers of the HTTP front end: the common response headers, the
// value tests that routing applies, and the WebSocket accept key.
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

namespace bhttp = boost::beast::http;

inline constexpr std::string_view kServerName = "vesk-quorl";

// The four CORS headers, in their fixed order.
void add_cors_headers(bhttp::fields& fields);
// "server" first, then the CORS headers.
void add_common_headers(bhttp::fields& fields);

// A header's value when it is present and made of visible ASCII (tab
// allowed); a header with any other byte counts as absent.
std::optional<std::string_view> visible_header(const bhttp::fields& fields, bhttp::field name);
std::optional<std::string_view> visible_header(const bhttp::fields& fields, std::string_view name);

// True when the comma-separated token list holds `token` (case-insensitive),
// as the Connection and Upgrade headers are written.
bool header_has_token(std::string_view list, std::string_view token);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key, used byte for byte.
std::string websocket_accept_key(std::string_view key);

}  // namespace vesk::http
