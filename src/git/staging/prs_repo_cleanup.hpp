#pragma once
// What the staging worker needs of the contributor endpoint: the clean-up of
// an emptied contributor repository after a compaction left a view
// unregistered. The endpoint fills this in with its path-lock table when it
// is built.
#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vesk::git::staging {

class PrsRepoCleanup {
 public:
  virtual ~PrsRepoCleanup() = default;
  // Acts only on a view under the root's "prs" directory: removes the
  // repository when it has no refs and the staging registry neither owes
  // history for it nor has it staged.
  virtual boost::asio::awaitable<void> remove_prs_repo_if_empty(const std::filesystem::path& git_root,
                                                                const std::filesystem::path& view) = 0;
};

}  // namespace vesk::git::staging
