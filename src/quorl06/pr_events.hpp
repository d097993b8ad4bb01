#pragma once
// What the admission policy needs of the contributor endpoint: where a
// contributor's repository lives, and whether a pull-request event is aimed
// at this relay's "/prs/" endpoint.
#include <filesystem>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "src/config/config.hpp"

namespace vesk::quorl06::paths {

// "<git root>/prs/<submitter hex>/<identifier>.git". The identifier must be
// validated by the caller.
std::filesystem::path prs_repo_path(const std::filesystem::path& git_root, const platform::nostr::PublicKey& submitter,
                                    std::string_view identifier);

}  // namespace vesk::quorl06::paths

namespace vesk::quorl06::policy {

// The endpoint is enabled, the event is a pull request (kind 1618 or 1619)
// and one of its "clone" tags names a URL under this relay's "/prs/".
bool event_qualifies_for_pr_relaxation(const platform::nostr::Event& event, const config::Config& config);

}  // namespace vesk::quorl06::policy
