#pragma once
// The small routes of the front door: the NIP-05 and NIP-11 documents, the
// landing, repository and not-found pages, the metrics text and the icon.
// Each answers one whole in-memory body.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "src/config/config.hpp"
#include "src/http/routes.hpp"
#include "src/metrics/metrics.hpp"

namespace vesk::http {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

Response nip11_response(const vesk::config::Config& config, const asio::ip::tcp::endpoint& remote_addr);
Response nip05_response(const vesk::config::Config& config);
// "/" answers the landing page, any other path the generic 404 page naming
// `requested_path` (the path as the client sent it).
Response landing_response(const vesk::config::Config& config, std::string_view path,
                          std::string_view requested_path);
Response generic_404_response(const vesk::config::Config& config, std::string_view requested_path);
// `path` is below the base path and names a repository root
// ("/<npub>/<id>.git"). The directory is looked up now, so a repository
// removed meanwhile gets the repository 404 page.
Response repository_page_response(const vesk::config::Config& config, std::string_view path);
Response icon_response();
// Absent metrics answer 404 "Metrics disabled".
asio::awaitable<Response> metrics_response(std::optional<vesk::metrics::Metrics> metrics);

// Installs the handlers above into the route table; the private-mode gate
// of the repository page stays with `authorize_private_http`.
void install_document_routes(RouteHandlers& handlers, const vesk::config::Config& config,
                             std::optional<vesk::metrics::Metrics> metrics);

}  // namespace vesk::http
