#include "src/private/mode.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/relay/websocket_transport.hpp"
#include "src/private/http_gate.hpp"

namespace vesk::private_ {

namespace asio = boost::asio;
namespace pr = platform::relay;

platform::Result<PrivateMode> start_private_mode(const config::Config& config) {
  VESK_TRY(auto members, config.parse_private_members());
  PrivateMode mode{PrivateAccess::create(std::move(members)), Quorl08Peers(), std::nullopt};
  VESK_LOG_INFO("vesk_quorl::server",
                fmt::format("QUORL-08 private mode enabled for {} configured member(s)", mode.access.len()));
  if (auto keys = config.relay_owner_keys()) mode.credential_keys = std::move(*keys);
  return mode;
}

namespace {

// Takes everything by value so that the frame does not depend on the hook
// object that started it.
asio::awaitable<http::PrivateSessionResult> run_private_session(pr::WebSocketStream ws, pr::RelayHandle relay,
                                                                asio::ip::tcp::endpoint client,
                                                                std::string service_address, PrivateAccess access,
                                                                ws_auth::SessionOptions options) {
  auto result = co_await ws_auth::authenticate_and_bridge(std::move(ws), std::move(relay), client, std::move(access),
                                                          std::move(service_address), options);
  co_return result;
}

}  // namespace

decltype(http::WebSocketHooks::private_session) make_private_session_hook(PrivateAccess access,
                                                                         ws_auth::SessionOptions options) {
  return [access, options](pr::WebSocketStream ws, pr::RelayHandle relay, asio::ip::tcp::endpoint client,
                           std::string service_address) {
    return run_private_session(std::move(ws), std::move(relay), client, std::move(service_address), access, options);
  };
}

void install_private_mode(http::FrontDoor& door, const config::Config& config, const PrivateMode& mode) {
  door.handlers.authorize_private_http = make_http_authorizer(config, mode.access);
  door.websocket.private_session = make_private_session_hook(mode.access);
}

}  // namespace vesk::private_
