#pragma once
// The contributor endpoint's lock table and the removal of an emptied
// contributor repository, as the end of a push, purgatory expiry, the
// deletion lifecycle and the staging worker need it. Every function here
// is blocking (git and file-system work): call it from the blocking pool.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "src/git/staging/prs_repo_cleanup.hpp"
#include "src/quorl06/expired_ref_cleanup.hpp"
#include "src/quorl06/locks.hpp"

namespace vesk::quorl06::receive {

inline constexpr std::string_view kLogTarget = "vesk_quorl::quorl06::receive";

std::shared_ptr<PrsRepoLocks> new_repo_init_locks();
std::shared_ptr<PrsPathState> path_state(PrsRepoLocks& locks, const std::filesystem::path& path);

// The caller holds `state.mu`. Removes the repository when no push is in
// flight, listing its refs succeeded and gave none, and the staging
// registry neither owes history for it nor has it staged (a staged one is
// queued for staging maintenance instead). True when it was removed.
bool remove_idle_empty_repo(PrsPathState& state, const std::filesystem::path& repo);

// Ends a push that was counted in `state.in_flight`: takes `state.mu`,
// counts the push out and removes the repository when it is now idle and
// empty. True when it was removed.
bool finish_prs_receive_pack(PrsPathState& state, const std::filesystem::path& repo);

// For a path below <git root>/prs only (false at once otherwise, without
// touching the table): takes the path's lock and runs
// remove_idle_empty_repo. A path given in its canonical spelling (as the
// staging worker does) shares the lock of the root-relative spelling.
bool remove_prs_repo_if_empty(PrsRepoLocks& locks, const std::filesystem::path& git_root,
                              const std::filesystem::path& repo);

// The endpoint's clean-ups over its lock table, for the staging worker and
// purgatory expiry.
class PrsPathCleanup final : public git::staging::PrsRepoCleanup, public ExpiredRefCleanup {
 public:
  PrsPathCleanup(std::filesystem::path git_root, std::shared_ptr<PrsRepoLocks> locks);

  boost::asio::awaitable<void> remove_prs_repo_if_empty(const std::filesystem::path& git_root,
                                                        const std::filesystem::path& view) override;
  std::expected<void, std::string> delete_ref_and_remove_if_idle(const std::filesystem::path& repo,
                                                                 std::string_view ref_name) override;

 private:
  std::filesystem::path git_root_;
  std::shared_ptr<PrsRepoLocks> locks_;
};

}  // namespace vesk::quorl06::receive
