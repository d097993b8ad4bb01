// https:// requests of the GET client.
#include <openssl/ssl.h>

#include "platform/pool/detail/http_exchange.hpp"
#include "platform/pool/tls_client.hpp"

namespace platform::pool::detail {

asio::awaitable<Result<HttpResponse>> exchange_over_tls(beast::tcp_stream tcp_stream, TlsClientContext& tls_context,
                                                        const WsUrl& url, const HttpGetRequest& request,
                                                        const std::string& user_agent) {
  TlsStream tls(std::move(tcp_stream), tls_context.context());
  VESK_CO_TRY_VOID(tls_context.prepare(tls, url.host, url.host_is_ip));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, http_tuple_awaitable);
  if (hec == beast::error::timeout) co_return fail(http_timed_out(request.timeout, "in the tls handshake"));
  if (hec)
    co_return fail(connect_errors::tls_failed(hec, SSL_get_verify_result(tls.native_handle())), ErrorKind::Protocol);
  auto out = co_await exchange(tls, url, request, user_agent);
  // One request per connection: no close_notify exchange to wait for.
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace platform::pool::detail
