#include "src/http/websocket_route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/relay/websocket_transport.hpp"
#include "src/http/client_ip.hpp"
#include "src/http/endpoint_text.hpp"
#include "src/http/headers.hpp"

namespace vesk::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::http";

bool ended_early(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == websocket::error::closed || ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

}  // namespace

asio::awaitable<void> run_websocket_session(beast::tcp_stream stream, bhttp::request<bhttp::empty_body> request,
                                            tcp::endpoint peer, std::shared_ptr<const FrontDoor> door) {
  const tcp::endpoint client =
      client_ip::resolve_client_addr(peer, request, door->settings.trusted_proxy_cidrs);
  const std::string client_ip = client.address().to_string();
  const std::string peer_text = endpoint_text(peer);

  std::string accept_key;
  if (auto key = visible_header(request, bhttp::field::sec_websocket_key)) accept_key = websocket_accept_key(*key);

  platform::relay::WebSocketStream ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([accept_key](websocket::response_type& res) {
    add_common_headers(res);
    if (res.result() == bhttp::status::switching_protocols) {
      res.set(bhttp::field::connection, "upgrade");
      res.set(bhttp::field::upgrade, "websocket");
      res.set(bhttp::field::sec_websocket_accept, accept_key);
    }
  }));
  const auto handshake_timeout =
      door->relay ? door->relay->limits().handshake_timeout : std::chrono::seconds(10);
  ws.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});

  // Beast answers a request without a usable key (or of another protocol
  // version) with 400 or 426 and an error here.
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ended_early(ec)) {
      VESK_LOG_DEBUG(kTarget, "WebSocket upgrade ended before completion", field("client_ip", client_ip),
                     field("peer", peer_text), field("error", ec.message()));
    } else {
      VESK_LOG_ERROR(kTarget, "WebSocket upgrade failed", field("client_ip", client_ip), field("peer", peer_text),
                     field("error", ec.message()));
    }
    co_return;
  }

  VESK_LOG_DEBUG(kTarget, "WebSocket connection established", field("client_ip", client_ip),
                 field("peer", peer_text));
  const auto started = std::chrono::steady_clock::now();
  if (door->websocket.on_connect) door->websocket.on_connect(client.address());

  if (door->websocket.private_session) {
    auto r = co_await door->websocket.private_session(std::move(ws), door->relay, client,
                                                      door->settings.service_address);
    if (!r)
      VESK_LOG_DEBUG(kTarget, fmt::format("Private relay connection ended for {}: {}", endpoint_text(client), r.error()));
  } else if (door->relay) {
    auto r = co_await door->relay->take_connection(std::move(ws), client);
    if (!r) {
      const auto kind = std::string(platform::relay::kind_name(r.error().kind));
      if (r.error().is_client_side()) {
        VESK_LOG_DEBUG(kTarget, "Relay client session ended with an error", field("client_ip", client_ip),
                       field("peer", peer_text), field("error_kind", kind), field("error", r.error().message));
      } else {
        VESK_LOG_ERROR(kTarget, "Relay connection failed", field("client_ip", client_ip), field("peer", peer_text),
                       field("error_kind", kind), field("error", r.error().message));
      }
    }
  }

  VESK_LOG_DEBUG(kTarget, "WebSocket connection closed", field("client_ip", client_ip), field("peer", peer_text));
  if (door->websocket.on_disconnect)
    door->websocket.on_disconnect(client.address(),
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started));
}

}  // namespace vesk::http
