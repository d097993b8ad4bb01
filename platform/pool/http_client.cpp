#include "platform/pool/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/pool/detail/http_exchange.hpp"
#include "platform/pool/endpoints.hpp"
#include "platform/pool/tls_client.hpp"

namespace platform::pool {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, detail::http_tuple_awaitable);
  (void)ep;
  if (cec == beast::error::timeout) co_return fail(detail::http_timed_out(request.timeout, "opening the TCP connection"));
  if (cec) co_return fail(connect_errors::tcp_failed(cec), ErrorKind::Io);

  if (url.tls) co_return co_await detail::exchange_over_tls(std::move(tcp_stream), *tls_, url, request, user_agent_);
  auto out = co_await detail::exchange(tcp_stream, url, request, user_agent_);
  boost::system::error_code ignored;
  tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace platform::pool
