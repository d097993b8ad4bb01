#pragma once
// What a git killed in the middle of its work leaves in a repository, which
// git itself never removes: its temporary packs, indexes and loose objects
// ("tmp_pack_*", "tmp_idx_*", "tmp_obj_*", a repack's ".tmp-*"), the keep
// file a fetch or a push puts beside the pack it is receiving (it holds the
// pack out of every repack for good), a pack whose index never came, and the
// "*.lock" files of refs, packed-refs, HEAD, config and shallow (a stale one
// refuses every later update of its ref). A push's quarantine is
// push_quarantine.hpp's. Everything here is blocking file work.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace vesk::git::storage {

struct GitLeftovers {
  std::size_t temporary_files = 0;
  std::size_t keep_files = 0;
  std::size_t unindexed_packs = 0;
  std::size_t lock_files = 0;
  std::size_t staging_folders = 0;
  // Family roots that a transaction cut between its two refs had left half
  // written, written whole again.
  std::size_t roots_completed = 0;
  std::uintmax_t bytes = 0;  // of the temporary files and packs

  bool any() const {
    return temporary_files + keep_files + unindexed_packs + lock_files + staging_folders + roots_completed != 0;
  }
  GitLeftovers& operator+=(const GitLeftovers& o);
};

// At start, once no git of an earlier run runs any more: removes them from
// every repository below the git data root (families, owner and contributor
// repositories), with the staging folders of families and views whose
// creation was cut short. The server's own locks (.quorl, .lifecycle-locks)
// are no repository's and stay.
GitLeftovers remove_git_leftovers(const std::filesystem::path& git_root);

// One git command that writes straight into the object directory `objects`
// (a fetch; a push writes into its quarantine). When it does not end well,
// what it left there goes; only what appeared while it ran is touched, so
// the temporaries of another writer of the directory are not.
class DirectObjectWrite {
 public:
  // Before the command starts.
  static DirectObjectWrite begin(std::filesystem::path objects);

  // Once no process of the command runs any more.
  GitLeftovers remove_left_behind() const;

 private:
  std::filesystem::path objects_;
  std::set<std::string> packs_before_;  // names in objects/pack
  std::filesystem::file_time_type started_;
};

}  // namespace vesk::git::storage
