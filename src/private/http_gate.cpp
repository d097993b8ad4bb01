#include "src/private/http_gate.hpp"

#include <memory>

#include "src/private/nip98.hpp"

namespace vesk::private_ {

std::optional<http::Response> authorize_http_request(const config::Config& config, const PrivateAccess& access,
                                                     const http::RouteRequest& request) {
  auto url = nip98::canonical_repository_url(config, request.full_path);
  // The outcome itself is neither logged nor sent: every refusal looks alike.
  if (url && nip98::validate_request(request.headers, *url, access) == nip98::Nip98Outcome::Valid)
    return std::nullopt;
  return nip98::unauthorized_response(config);
}

namespace {

// Takes its state by value so that the frame does not depend on the lambda
// that started it.
boost::asio::awaitable<std::optional<http::Response>> authorize(std::shared_ptr<const config::Config> cfg,
                                                                PrivateAccess access,
                                                                const http::RouteRequest& request) {
  auto decision = authorize_http_request(*cfg, access, request);
  co_return decision;
}

}  // namespace

std::function<boost::asio::awaitable<std::optional<http::Response>>(const http::RouteRequest&)>
make_http_authorizer(config::Config config, PrivateAccess access) {
  auto cfg = std::make_shared<const config::Config>(std::move(config));
  return [cfg, access](const http::RouteRequest& request) { return authorize(cfg, access, request); };
}

}  // namespace vesk::private_
