#pragma once
// Where the objects of a push end up: staged in the thin view while the
// events it rests on are held, settled into the family once git accepted
// it, or, for an unstaged push into the family, kept alive there by
// retention and negotiation roots for the tips that landed.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/git/commands.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/purgatory/helpers.hpp"

namespace vesk::git::handlers {

using purgatory::helpers::RefUpdate;

// True when the push is staged. Nothing is written when no ref is pending
// and the view is not staged already; otherwise the view's registry record
// takes the owed and pending tips before git runs. The caller holds the
// family write lease.
boost::asio::awaitable<std::expected<bool, std::string>> stage_push(std::filesystem::path view,
                                                                   std::vector<RefUpdate> commands,
                                                                   std::vector<std::string> pending);

// Settles a staged push after git accepted it (lease held by the caller);
// failures are logged. The view is queued for staging maintenance.
boost::asio::awaitable<void> settle_staged_push(std::filesystem::path view);

// The updates that `refs` (what a repository holds now) show applied: the
// ref holds the new id, or is gone for a deletion.
std::vector<RefUpdate> applied_updates(const RefList& refs, const std::vector<RefUpdate>& commands);

// Blocking: the updates that git applied to `repo`. When its refs cannot be
// listed (logged), every update counts, so that none escapes what follows.
std::vector<RefUpdate> landed_updates(const std::filesystem::path& repo, const std::vector<RefUpdate>& commands);

// The new ids of the updates that are not deletions.
std::set<std::string> pushed_commit_set(const std::vector<RefUpdate>& commands);

// Blocking; lease held by the caller. For every non-deletion whose ref now
// holds exactly the pushed id: a retention root and a negotiation root in
// the family. Failures are logged.
void retain_accepted_tips(const storage::LocalGitStorage& storage, const storage::FamilyKey& family,
                          const std::filesystem::path& view, const std::vector<RefUpdate>& commands);

}  // namespace vesk::git::handlers
