#include "src/http/routes.hpp"

#include "src/http/headers.hpp"

namespace vesk::http {

std::string_view route_name(Route route) {
  switch (route) {
    case Route::OutsideBasePath: return "outside-base-path";
    case Route::Preflight: return "preflight";
    case Route::Nip05: return "nip05";
    case Route::Prs: return "prs";
    case Route::Git: return "git";
    case Route::Nip11: return "nip11";
    case Route::RepositoryPage: return "repository-page";
    case Route::WebSocket: return "websocket";
    case Route::Metrics: return "metrics";
    case Route::Icon: return "icon";
    case Route::Landing: return "landing";
  }
  return "landing";
}

Route choose_route(const FrontDoorSettings& settings, const PathMatchers& matchers, bhttp::verb method,
                   std::string_view full_path, const bhttp::fields& headers) {
  auto stripped = settings.strip_base_path(full_path);
  if (!stripped) return Route::OutsideBasePath;
  const std::string& path = *stripped;
  if (method == bhttp::verb::options) return Route::Preflight;
  if ((method == bhttp::verb::get || method == bhttp::verb::head) && settings.base_path == "/" &&
      path == "/.well-known/nostr.json")
    return Route::Nip05;
  if (settings.quorl06_enable && matchers.prs_url && matchers.prs_url(path)) return Route::Prs;
  if (matchers.git_url && matchers.git_url(path)) return Route::Git;
  if (path == "/") {
    auto accept = visible_header(headers, bhttp::field::accept);
    if (accept && accept->find("application/nostr+json") != std::string_view::npos) return Route::Nip11;
  }
  if (!path.starts_with("/prs/") && !path.starts_with("prs/") && matchers.repository_root_url &&
      matchers.repository_root_url(path))
    return Route::RepositoryPage;
  if (path == "/") {
    // Both headers are token lists: browsers send "keep-alive, Upgrade".
    auto connection = visible_header(headers, bhttp::field::connection);
    auto upgrade = visible_header(headers, bhttp::field::upgrade);
    if (connection && upgrade && header_has_token(*connection, "upgrade") && header_has_token(*upgrade, "websocket"))
      return Route::WebSocket;
  }
  if (path == "/metrics") return Route::Metrics;
  if (path == "/icon.png") return Route::Icon;
  return Route::Landing;
}

Response not_available_response() {
  return text_response(bhttp::status::not_implemented, "text/plain; charset=utf-8",
                       "This part of the service is not available in this build.\n");
}

}  // namespace vesk::http
