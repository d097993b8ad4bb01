#include "platform/pool/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include "platform/pool/connect_errors.hpp"
#include "platform/pool/endpoints.hpp"
#include "platform/pool/url.hpp"

namespace platform::pool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Error timed_out(std::chrono::milliseconds limit, std::string_view stage) {
  return Error(connect_errors::timed_out(limit, stage), ErrorKind::Timeout);
}

Error body_too_large(std::size_t limit) {
  return Error("response body exceeds the limit of " + std::to_string(limit) + " bytes", ErrorKind::Protocol);
}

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
  auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
  (void)wn;
  if (wec == beast::error::timeout) co_return fail(timed_out(request.timeout, "sending the request"));
  if (wec) co_return fail("failed to send the request: " + wec.message(), ErrorKind::Io);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.max_body);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
  (void)hn;
  if (hec == http::error::body_limit) co_return fail(body_too_large(request.max_body));
  if (hec == beast::error::timeout) co_return fail(timed_out(request.timeout, "waiting for the response"));
  if (hec) co_return fail("failed to read the response: " + hec.message(), ErrorKind::Protocol);
  HttpResponse out;
  out.status = parser.get().result_int();
  if (out.status < 200 || out.status > 299) co_return out;
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  (void)bn;
  if (bec == http::error::body_limit) co_return fail(body_too_large(request.max_body));
  if (bec == beast::error::timeout) co_return fail(timed_out(request.timeout, "reading the response body"));
  if (bec) co_return fail("failed to read the response body: " + bec.message(), ErrorKind::Protocol);
  out.body = std::move(parser.get().body());
  co_return out;
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(std::shared_ptr<TlsClientContext> tls, std::string user_agent) {
  if (!tls) tls = TlsClientContext::create_default();
  return std::make_shared<HttpClient>(std::move(tls), std::move(user_agent));
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(HttpGetRequest request) {
  // The stream, its timer and this coroutine share one strand: the
  // stream's operations and its expiry are never run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand, self->get_on_strand(std::move(request)), asio::use_awaitable);
}

asio::awaitable<Result<HttpResponse>> HttpClient::get_on_strand(HttpGetRequest request) {
  VESK_CO_TRY(auto url, parse_http_url(request.url));
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + request.timeout;

  VESK_CO_TRY(auto endpoints, co_await connection_endpoints(ex, url.host, url.port, request.addresses, deadline,
                                                            request.timeout, "the address"));

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, tuple_awaitable);
  (void)ep;
  if (cec == beast::error::timeout) co_return fail(timed_out(request.timeout, "opening the TCP connection"));
  if (cec) co_return fail(connect_errors::tcp_failed(cec), ErrorKind::Io);

  if (!url.tls) {
    auto out = co_await exchange(tcp_stream, url, request, user_agent_);
    boost::system::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return out;
  }
  TlsStream tls(std::move(tcp_stream), tls_->context());
  VESK_CO_TRY_VOID(tls_->prepare(tls, url.host, url.host_is_ip));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (hec == beast::error::timeout) co_return fail(timed_out(request.timeout, "in the tls handshake"));
  if (hec) co_return fail(connect_errors::tls_failed(hec, SSL_get_verify_result(tls.native_handle())), ErrorKind::Protocol);
  auto out = co_await exchange(tls, url, request, user_agent_);
  // One request per connection: no close_notify exchange to wait for.
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace platform::pool
