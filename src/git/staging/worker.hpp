#pragma once
// The staging maintenance worker: one background task that compacts queued
// staged views under their family's write lease (waiting at most 250 ms for
// it) and retries with a delay that starts at 1 s and doubles up to 300 s.
// At start it queues every recorded view.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/base/error.hpp"
#include "src/git/staging/maintenance_request.hpp"
#include "src/git/staging/prs_repo_cleanup.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::staging::worker {

inline constexpr std::chrono::milliseconds kLeaseWait{250};

// Blocking: queues maintenance for every registry record whose view exists
// and deletes the records of views that are gone.
platform::Result<void> recover(const storage::LocalGitStorage& storage);

// The next retry delay after `current`.
std::chrono::steady_clock::duration next_retry_delay(std::chrono::steady_clock::duration current);

// One pass: takes the due entries (dropping those outside the canonical
// root) and maintains each. Returns the earliest due instant of what stays
// queued, if any. `cleanup` may be null.
boost::asio::awaitable<std::optional<std::chrono::steady_clock::time_point>> maintain_due(
    const storage::LocalGitStorage& storage, const std::filesystem::path& canonical_root,
    std::shared_ptr<PrsRepoCleanup> cleanup);

// The worker task; runs until cancelled. `cleanup` may be null until the
// contributor endpoint exists.
boost::asio::awaitable<void> run_worker(storage::LocalGitStorage storage,
                                        std::shared_ptr<PrsRepoCleanup> cleanup);

}  // namespace vesk::git::staging::worker
