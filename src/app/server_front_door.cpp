/*
 * Assembles the route table that the relay's HTTP side consults: settings from the configuration,
 * path matchers, handlers and optional WebSocket hooks. Matchers only say whether a path parses as
 * a given kind of URL; handlers do the work for it. The result is handed out as a shared pointer
 * to const, so all wiring has to happen before the return.
 */
#include "src/app/server_front_door.hpp"

#include "src/git/names.hpp"
#include "src/http/document_routes.hpp"
#include "src/http/prs/endpoint.hpp"

namespace vesk::server {

namespace asio = boost::asio;

// Takes parts by value so that the relay, lifecycle and push handlers can be moved out. The data
// path and metrics are copied because several consumers need them.
std::shared_ptr<const http::FrontDoor> build_front_door(const config::Config& config, FrontDoorParts parts) {
  auto door = std::make_shared<http::FrontDoor>();
  door->settings = http::FrontDoorSettings::from_config(config);
  door->relay = std::move(parts.relay);

  door->matchers.git_url = [](std::string_view path) { return git::parse_git_url(path).has_value(); };
  door->matchers.repository_root_url = [](std::string_view path) {
    return git::parse_repository_root_url(path).has_value();
  };
  // The contributor endpoint: its paths are routed only when it is enabled;
  // otherwise they fall through to the later routes (never a repository page).
  door->matchers.prs_url = [](std::string_view path) {
    return quorl06::endpoint::parse_prs_url(path).has_value();
  };
  // The prs_url matcher is set either way; with the option off, handlers.prs simply stays
  // unassigned here.
  if (config.quorl06_enable) {
    quorl06::endpoint::PrsRouteContext prs;
    prs.git_data_path = parts.git_data_path;
    prs.metrics = parts.metrics;
    prs.receive_pack = std::move(parts.prs_receive_pack);
    door->handlers.prs = quorl06::endpoint::make_prs_route(std::move(prs));
  }

  http::install_document_routes(door->handlers, config, parts.metrics);
  http::GitRouteContext git;
  git.git_data_path = parts.git_data_path;
  git.metrics = parts.metrics;
  git.repository_lifecycle = std::move(parts.repository_lifecycle);
  git.receive_pack = std::move(parts.receive_pack);
  door->handlers.git = http::make_git_route(std::move(git));

  if (parts.metrics) {
    // The hooks capture their own copy, because parts is gone once this function returns.
    auto m = *parts.metrics;
    door->websocket.on_connect = [m](const asio::ip::address& ip) { m.websocket_connected(ip); };
    door->websocket.on_disconnect = [m](const asio::ip::address& ip, std::chrono::duration<double> lasted) {
      m.websocket_disconnected(ip, lasted);
    };
  }
  return door;
}

}  // namespace vesk::server
