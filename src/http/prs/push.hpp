#pragma once
// A push to a contributor repository (POST .../git-receive-pack under
// /prs/). Only refs/nostr/<event id> may be pushed, each checked against the
// pull-request event of that id (stored or held) before git runs; the
// repository is created on the first push that passes, as a thin view of the
// identifier's family. git then runs under the stream task of
// push_stream.hpp, which checks the refs again once they are written.
//
// Lock order: family write lease, then the path mutex (held only around
// preparation and the in-flight count, never while git runs).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/body.hpp"
#include "src/http/git/git_error.hpp"
#include "src/http/prs/endpoint.hpp"
#include "src/http/prs/push_services.hpp"

namespace vesk::quorl06::receive {

// Nothing when `ref` is refs/nostr/ followed by 64 lower-case hex digits;
// otherwise why not.
std::optional<std::string> invalid_ref_reason(std::string_view ref);

// Blocking; the caller holds the family write lease and the path mutex.
// Creates the repository as a thin view of `family` unless `repo` exists.
std::expected<void, git::handlers::GitError> ensure_repo_initialised(const git::storage::LocalGitStorage& storage,
                                                                     const git::storage::FamilyKey& family,
                                                                     const std::filesystem::path& repo);

boost::asio::awaitable<http::Response> handle_prs_receive_pack(endpoint::PrsPushRequest request,
                                                               std::shared_ptr<const PrsPushServices> services);

// The push side of the contributor route (PrsRouteContext::receive_pack).
endpoint::PrsReceivePackHandler make_prs_receive_pack_handler(PrsPushServices services);

}  // namespace vesk::quorl06::receive
