#pragma once
// The GET client's request and response on an open stream, shared by its
// files: the plain stream's in http_client.cpp, the TLS one's in
// http_client_tls.cpp, each instantiated in a file of its own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/pool/connect_errors.hpp"
#include "platform/pool/http_client.hpp"
#include "platform/pool/url.hpp"

namespace platform::pool::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto http_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline Error http_timed_out(std::chrono::milliseconds limit, std::string_view stage) {
  return Error(connect_errors::timed_out(limit, stage), ErrorKind::Timeout);
}

inline Error body_too_large(std::size_t limit) {
  return Error("response body exceeds the limit of " + std::to_string(limit) + " bytes", ErrorKind::Protocol);
}

// Over TLS on the connected `tcp_stream` (the TLS handshake, the exchange,
// the shutdown).
asio::awaitable<Result<HttpResponse>> exchange_over_tls(beast::tcp_stream tcp_stream, TlsClientContext& tls,
                                                        const WsUrl& url, const HttpGetRequest& request,
                                                        const std::string& user_agent);

// Request and response on an open stream whose lowest layer carries the
// deadline.
template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const WsUrl& url, const HttpGetRequest& request,
                                               const std::string& user_agent) {
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.host_header());
  req.set(http::field::user_agent, user_agent);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  auto [wec, wn] = co_await http::async_write(stream, req, http_tuple_awaitable);
  (void)wn;
  if (wec == beast::error::timeout) co_return fail(http_timed_out(request.timeout, "sending the request"));
  if (wec) co_return fail("failed to send the request: " + wec.message(), ErrorKind::Io);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.max_body);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, http_tuple_awaitable);
  (void)hn;
  if (hec == http::error::body_limit) co_return fail(body_too_large(request.max_body));
  if (hec == beast::error::timeout) co_return fail(http_timed_out(request.timeout, "waiting for the response"));
  if (hec) co_return fail("failed to read the response: " + hec.message(), ErrorKind::Protocol);
  HttpResponse out;
  out.status = parser.get().result_int();
  if (out.status < 200 || out.status > 299) co_return out;
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, http_tuple_awaitable);
  (void)bn;
  if (bec == http::error::body_limit) co_return fail(body_too_large(request.max_body));
  if (bec == beast::error::timeout) co_return fail(http_timed_out(request.timeout, "reading the response body"));
  if (bec) co_return fail("failed to read the response body: " + bec.message(), ErrorKind::Protocol);
  out.body = std::move(parser.get().body());
  co_return out;
}

}  // namespace platform::pool::detail
