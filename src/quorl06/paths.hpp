#pragma once
// Where a contributor repository of the "/prs/" endpoint lives:
// <git root>/prs/<submitter hex>/<identifier>.git. Every contributor path
// is built here, from a validated identifier, so that no identifier taken
// from a URL or an event can name a directory outside "prs".
#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"

namespace vesk::quorl06::paths {

// The identifier is kept as given and ".git" appended ("x.git" gives
// "x.git.git"), so that one path belongs to exactly one identifier family.
// Fails for an identifier that git::validate_repository_identifier refuses.
platform::Result<std::filesystem::path> prs_repo_path(const std::filesystem::path& git_root,
                                                      const platform::nostr::PublicKey& submitter,
                                                      std::string_view identifier);

// True when `path` lies strictly below <git root>/prs, comparing the
// lexically normalised paths by whole components (so "prs/../x" is not
// below it). Touches no file.
bool is_prs_repo_path(const std::filesystem::path& path, const std::filesystem::path& git_root);

}  // namespace vesk::quorl06::paths
