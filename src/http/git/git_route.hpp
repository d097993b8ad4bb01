#pragma once
// The git smart-HTTP route: info/refs, git-upload-pack and git-receive-pack
// under /<npub>/<identifier>.git/. Finds the repository before it reads a
// body or takes its lock, reads the body within its limits (undoing gzip;
// 413 beyond them, see request_body.hpp), dispatches, holds the
// repository's read lock while git serves it, counts outcomes and turns
// handler errors into answers.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/http/git/upload_pack.hpp"
#include "src/http/request_body.hpp"
#include "src/http/routes.hpp"

namespace vesk::http {

// What the push side receives from the route.
struct ReceivePackRequest {
  std::filesystem::path repo;
  std::filesystem::path git_data_root;
  std::string identifier;
  std::string owner_hex;
  // The request as far as it has been read: at least the whole command
  // section. The rest, when not read yet, follows in `body_rest`.
  std::string body;
  std::unique_ptr<ByteStream> body_rest;
  std::optional<std::string> git_protocol;
  std::optional<metrics::Metrics> metrics;
  std::optional<nostr::lifecycle::LifecycleReadGuard> read_guard;
};
// The push handler, installed by the push side.
using ReceivePackHandler = std::function<asio::awaitable<git::handlers::HandlerResult>(ReceivePackRequest)>;

struct GitRouteContext {
  std::filesystem::path git_data_path;
  std::optional<metrics::Metrics> metrics;
  // Absent: requests run without the repository lock.
  std::shared_ptr<nostr::lifecycle::RepositoryLifecycle> repository_lifecycle;
  // Absent: pushes are answered as not available.
  ReceivePackHandler receive_pack;
};

RouteHandler make_git_route(GitRouteContext ctx);

// The answer for a handler error: 404 for a missing repository, else 500,
// "Git error: <text>" with the CORS headers.
Response git_error_response(const git::handlers::GitError& error);

}  // namespace vesk::http
