#include "src/http/document_routes.hpp"

#include <filesystem>
#include <memory>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/names.hpp"
#include "src/http/icon.hpp"
#include "src/http/landing/landing.hpp"
#include "src/http/nip05/document.hpp"
#include "src/http/nip11/document.hpp"

namespace vesk::http {

namespace {

constexpr std::string_view kTarget = "vesk_quorl::http";
using platform::log::field;

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A plain answer with the common headers only.
Response bare_response(bhttp::status status, std::string body) {
  Response r = common_response(status);
  r.body = std::move(body);
  return r;
}

Response html_response(bhttp::status status, std::string body) {
  return text_response(status, std::string(kHtmlContentType), std::move(body));
}

}  // namespace

Response nip11_response(const vesk::config::Config& config, const asio::ip::tcp::endpoint& remote_addr) {
  auto json = nip11::RelayInformationDocument::from_config(config).to_json();
  std::string body;
  if (json) {
    body = std::move(*json);
  } else {
    VESK_LOG_ERROR(kTarget, "Failed to serialize NIP-11 document", field("error", json.error().display()));
    body = "{}";
  }
  VESK_LOG_DEBUG(kTarget, "Serving NIP-11 relay information document", field("remote_addr", endpoint_text(remote_addr)));
  return text_response(bhttp::status::ok, "application/nostr+json", std::move(body));
}

Response nip05_response(const vesk::config::Config& config) {
  auto doc = nip05::Nip05Document::from_config(config);
  auto json = doc ? doc->to_json() : platform::Result<std::string>(std::unexpected(doc.error()));
  if (!json) {
    VESK_LOG_ERROR(kTarget, "Failed to build NIP-05 root identity document", field("error", json.error().display()));
    return bare_response(bhttp::status::internal_server_error, "Failed to build NIP-05 document");
  }
  return text_response(bhttp::status::ok, "application/json; charset=utf-8", std::move(*json));
}

Response generic_404_response(const vesk::config::Config& config, std::string_view requested_path) {
  return html_response(bhttp::status::not_found, landing::get_generic_404_html(config, requested_path));
}

Response landing_response(const vesk::config::Config& config, std::string_view path,
                          std::string_view requested_path) {
  if (path == "/") return html_response(bhttp::status::ok, landing::get_html(config));
  return generic_404_response(config, requested_path);
}

Response repository_page_response(const vesk::config::Config& config, std::string_view path) {
  auto coordinate = vesk::git::parse_repository_root_url(path);
  if (!coordinate) return generic_404_response(config, path);
  auto dir = vesk::git::resolve_repo_path(config.effective_git_data_path(), coordinate->owner, coordinate->identifier);
  if (!dir) return html_response(bhttp::status::not_found, landing::get_404_html(config, coordinate->owner,
                                                                                 coordinate->identifier));
  VESK_LOG_DEBUG(kTarget, "Repository URL request", field("path", std::string(path)), field("npub", coordinate->owner),
                 field("id", coordinate->identifier), field("dir", dir->string()));
  std::error_code ec;
  const bool present = std::filesystem::exists(*dir, ec) && !ec;
  if (!present)
    return html_response(bhttp::status::not_found,
                         landing::get_404_html(config, coordinate->owner, coordinate->identifier));
  return html_response(bhttp::status::ok, landing::get_repo_html(config, coordinate->owner, coordinate->identifier));
}

Response icon_response() {
  Response r = common_response(bhttp::status::ok);
  r.headers.set(bhttp::field::content_type, "image/png");
  r.headers.set(bhttp::field::cache_control, "public, max-age=86400");
  r.body = std::string(icon_png());
  return r;
}

asio::awaitable<Response> metrics_response(std::optional<vesk::metrics::Metrics> metrics) {
  if (!metrics) co_return bare_response(bhttp::status::not_found, "Metrics disabled");
  auto text = co_await metrics->render_async();
  if (!text) {
    VESK_LOG_ERROR(kTarget, "Metrics render worker failed", field("error", text.error().display()));
    co_return bare_response(bhttp::status::internal_server_error, "Metrics temporarily unavailable");
  }
  co_return text_response(bhttp::status::ok, std::string(kMetricsContentType), std::move(*text));
}

namespace {

asio::awaitable<Response> ready(Response response) { co_return response; }

asio::awaitable<Response> repository_page_task(std::shared_ptr<const vesk::config::Config> config, std::string path) {
  auto job = [config, path = std::move(path)] { return repository_page_response(*config, path); };
  co_return co_await platform::async::run_blocking(std::move(job));
}

}  // namespace

void install_document_routes(RouteHandlers& handlers, const vesk::config::Config& config,
                             std::optional<vesk::metrics::Metrics> metrics) {
  // The handlers are not coroutines themselves: each call hands its own
  // copies to the returned task, which outlives the handler's captures.
  auto shared = std::make_shared<const vesk::config::Config>(config);
  handlers.outside_base_path = [shared](RouteRequest req) {
    return ready(generic_404_response(*shared, req.full_path));
  };
  handlers.landing = [shared](RouteRequest req) { return ready(landing_response(*shared, req.path, req.full_path)); };
  handlers.nip05 = [shared](RouteRequest) { return ready(nip05_response(*shared)); };
  handlers.nip11 = [shared](RouteRequest req) { return ready(nip11_response(*shared, req.remote_addr)); };
  handlers.repository_page = [shared](RouteRequest req) { return repository_page_task(shared, std::move(req.path)); };
  handlers.icon = [](RouteRequest) { return ready(icon_response()); };
  handlers.metrics = [metrics](RouteRequest) { return metrics_response(metrics); };
}

}  // namespace vesk::http
