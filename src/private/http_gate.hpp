#pragma once
// The front door's private-mode check of git and repository-page requests:
// a request passes only with a member's NIP-98 event naming its repository.
#include <functional>
#include <optional>

#include "src/config/config.hpp"
#include "src/http/routes.hpp"
#include "src/private/access.hpp"

namespace vesk::private_ {

// For `RouteHandlers::authorize_private_http`: the 401 answer for a path
// without ".git" or any outcome other than Valid, nothing otherwise.
std::function<boost::asio::awaitable<std::optional<http::Response>>(const http::RouteRequest&)>
make_http_authorizer(config::Config config, PrivateAccess access);

// The same decision, without the coroutine wrapper.
std::optional<http::Response> authorize_http_request(const config::Config& config, const PrivateAccess& access,
                                                     const http::RouteRequest& request);

}  // namespace vesk::private_
