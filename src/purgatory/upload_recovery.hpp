#pragma once
// Start-up recovery of pending uploads: every pushed pull-request tip that
// the registry records gets a fresh expiry and its placeholder back in the
// purgatory, so an early push survives a restart. Blocking; runs once before
// requests are served.
#include "src/git/storage/local_git_storage.hpp"
#include "src/purgatory/upload_placeholder_recovery.hpp"

namespace vesk::git::staging {

struct UploadRecoveryCounts {
  std::size_t records = 0;  // records recovered
  std::size_t uploads = 0;  // placeholders restored
  std::size_t failed = 0;   // records left for inspection
};

// A failure for one record is logged and leaves that record and its view
// untouched; only a registry that cannot be listed is an error.
platform::Result<UploadRecoveryCounts> recover_pending_uploads(const storage::LocalGitStorage& storage,
                                                               purgatory::UploadPlaceholderRecovery& purgatory);

}  // namespace vesk::git::staging
