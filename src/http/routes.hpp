#pragma once
// The route table of the front door and the seams through which route
// handlers that live elsewhere (git, documents, pages, metrics, private
// mode) are plugged in. A route whose handler is not installed answers 501.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/relay/relay.hpp"
#include "src/http/body.hpp"
#include "src/http/settings.hpp"

namespace vesk::http {

enum class Route {
  OutsideBasePath,  // generic 404 page
  Preflight,        // OPTIONS: 204 with the CORS headers
  Nip05,
  Prs,              // contributor endpoint under /prs/
  Git,              // git smart HTTP
  Nip11,
  RepositoryPage,
  WebSocket,
  Metrics,
  Icon,
  Landing,          // landing page or page-not-found
};

std::string_view route_name(Route route);

// Recognisers of the paths that other subsystems own.
struct PathMatchers {
  std::function<bool(std::string_view)> prs_url;              // quorl06::endpoint::parse_prs_url
  std::function<bool(std::string_view)> git_url;              // git::parse_git_url
  std::function<bool(std::string_view)> repository_root_url;  // git::parse_repository_root_url
};

// Picks the one route of a request: the first row of the route table that
// matches, by method, the path below the base path, and the headers.
Route choose_route(const FrontDoorSettings& settings, const PathMatchers& matchers, bhttp::verb method,
                   std::string_view path, const bhttp::fields& headers);

struct RouteRequest {
  bhttp::verb method = bhttp::verb::get;
  std::string path;       // below the base path
  std::string full_path;  // as requested, without the query
  std::optional<std::string> query;
  bhttp::fields headers;
  asio::ip::tcp::endpoint remote_addr;
  // The request body as sent (still compressed when the client said so;
  // see gunzip_stream). Routes that read it bound it (request_body.hpp).
  std::unique_ptr<ByteStream> body;
};

using RouteHandler = std::function<asio::awaitable<Response>(RouteRequest)>;

struct RouteHandlers {
  RouteHandler outside_base_path;
  RouteHandler nip05;
  RouteHandler prs;
  RouteHandler git;
  RouteHandler nip11;
  RouteHandler repository_page;
  RouteHandler metrics;
  RouteHandler icon;
  RouteHandler landing;
  // Private mode: NIP-98 check of git and repository-page requests; returns
  // the refusal (401) to send, or nothing to let the request pass.
  std::function<asio::awaitable<std::optional<Response>>(const RouteRequest&)> authorize_private_http;
};

// Session outcome of a private-mode WebSocket: success or an error text.
using PrivateSessionResult = std::expected<void, std::string>;

struct WebSocketHooks {
  // Connection metrics: called once after the upgrade, and once when the
  // session ends with its duration.
  std::function<void(const boost::asio::ip::address&)> on_connect;
  std::function<void(const boost::asio::ip::address&, std::chrono::duration<double>)> on_disconnect;
  // Present exactly in private mode: authenticates the client (NIP-42) and
  // bridges it into the relay.
  std::function<asio::awaitable<PrivateSessionResult>(platform::relay::WebSocketStream ws,
                                                      platform::relay::RelayHandle relay,
                                                      asio::ip::tcp::endpoint client, std::string service_address)>
      private_session;
};

// Everything the connections of one listener share.
struct FrontDoor {
  FrontDoorSettings settings;
  platform::relay::RelayHandle relay;
  PathMatchers matchers;
  RouteHandlers handlers;
  WebSocketHooks websocket;
};

// The answer of a route whose handler has not been installed.
Response not_available_response();

}  // namespace vesk::http
