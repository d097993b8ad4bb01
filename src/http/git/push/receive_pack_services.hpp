#pragma once
// What a push needs from the rest of the server: the decision whether the
// pushed refs are authorised by signed events, the rewrite of updates the
// view already holds into no-ops, and the promotion of held events that the
// pushed objects complete. The server fills these in from the push
// authorization and git-data promotion; the event database, purgatory, the
// relay handle and the promotion hooks live inside those functions.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/authorization/push.hpp"
#include "src/http/git/push/plan.hpp"

namespace vesk::git::handlers {

struct PushAuthorizationRequest {
  std::string owner_hex;
  std::string identifier;
  std::filesystem::path view;
  std::string body;  // the normalized request body
};
// A refusal is a result with authorized false; an error is a failure to decide.
using PushAuthorizer = std::function<boost::asio::awaitable<std::expected<authorization::AuthorizationResult, std::string>>(
    PushAuthorizationRequest)>;

// The body with commands whose ref already holds the new id turned into
// no-ops; the body unchanged when nothing applies.
using RefUpdateNormalizer =
    std::function<std::string(std::string_view body, const receive_pack_plan::RefMap& current_refs)>;

struct NewGitDataRequest {
  std::filesystem::path view;
  std::filesystem::path git_data_root;
  std::set<std::string> pushed_commits;
};
struct NewGitDataResult {
  std::uint64_t states_released = 0;
  std::uint64_t prs_released = 0;
  std::uint64_t repos_synced = 0;
  std::vector<std::string> errors;
};
// Promotes, stores and broadcasts what the new objects complete.
using NewGitDataProcessor =
    std::function<boost::asio::awaitable<std::expected<NewGitDataResult, std::string>>(NewGitDataRequest)>;

struct ReceivePackServices {
  PushAuthorizer authorize;
  RefUpdateNormalizer normalize;
  NewGitDataProcessor process_new_git_data;
  // How often a side-band client hears that the push is being finalized.
  std::chrono::milliseconds keepalive_period{5000};
};

}  // namespace vesk::git::handlers
