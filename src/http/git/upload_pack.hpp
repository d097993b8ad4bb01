#pragma once
// Clones and fetches: the smart-HTTP ref advertisement (collected whole) and
// git upload-pack, whose answer streams from git's standard output through
// a bounded channel while git still produces it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "src/http/body.hpp"
#include "src/http/git/git_error.hpp"
#include "src/metrics/metrics.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"

namespace vesk::git::handlers {

using HandlerResult = std::expected<http::Response, GitError>;

// Whether the repository directory is there (stat on the blocking pool), so
// that a request for one that is not is answered before its body is read.
boost::asio::awaitable<bool> repository_exists(std::filesystem::path repo);

// "# service=<name>\n", a flush, then git's own advertisement.
boost::asio::awaitable<HandlerResult> handle_info_refs(std::filesystem::path repo, protocol::GitService service,
                                                       std::optional<std::string> git_protocol);

// Starts git upload-pack on the request and returns at once with a response
// whose body is still being produced. The read guard and the metrics stay
// with the streaming task until git has exited.
boost::asio::awaitable<HandlerResult> handle_upload_pack(
    std::filesystem::path repo, std::string body, std::optional<std::string> git_protocol,
    std::optional<metrics::Metrics> metrics, std::optional<nostr::lifecycle::LifecycleReadGuard> read_guard);

}  // namespace vesk::git::handlers
