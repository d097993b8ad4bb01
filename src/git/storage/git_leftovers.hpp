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
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/process/command.hpp"
#include "platform/process/run.hpp"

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

// What a git that a signal ended while the server runs left in the
// repository `repo` (its lock files) and in the object directory it wrote
// to, `objects` (temporaries, the keep files of writers that are gone, packs
// whose index never came), removed as the start removes them. `family`:
// `repo` is a family, whose half-written roots are written whole. Call it
// while nothing else may write there (under the family's write lease).
GitLeftovers remove_repository_leftovers(const std::filesystem::path& repo, bool family,
                                         const std::filesystem::path& objects);

// One git command that writes straight into the object directory `objects`
// (a fetch, a copy between repositories, a repack; a push writes into its
// quarantine). Every such command of the server counts itself in here, so
// the writers beside one are known whatever lease each holds. What such
// commands that did not end well left there goes once the last of the
// commands that wrote there at the same time has ended: until then a
// temporary file may be the work of another that still runs (a hedge
// beside its primary fetch). Only what appeared since the first of them
// began is looked at, so the temporaries of other writers of the directory
// stay.
class DirectObjectWrite {
 public:
  // Before the command starts: counts it in as a writer of `objects`.
  static DirectObjectWrite begin(std::filesystem::path objects);

  DirectObjectWrite(DirectObjectWrite&& other) noexcept;
  DirectObjectWrite& operator=(DirectObjectWrite&&) = delete;
  DirectObjectWrite(const DirectObjectWrite&) = delete;
  DirectObjectWrite& operator=(const DirectObjectWrite&) = delete;
  // A write never ended counts out as one that failed: the last writer
  // beside it removes what it left, or else the next start does.
  ~DirectObjectWrite();

  // Once no process of the command runs any more; `failed`: it did not end
  // well. When it is the last of the directory's writers and one of them
  // failed, what they left is removed; how much.
  GitLeftovers end(bool failed);

  // The directory's canonical path; empty once ended or moved from.
  const std::string& directory() const { return key_; }

 private:
  explicit DirectObjectWrite(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the directory's entry among the writers; empty once ended or moved from
};

// DirectObjectWrite::end, logging what went; `what` names the command.
GitLeftovers end_direct_object_write(DirectObjectWrite& write, bool failed, std::string_view what);

// Runs `cmd`, a git that writes straight into an object directory (the one
// its GIT_OBJECT_DIRECTORY names, else that of the bare repository it runs
// in), as one DirectObjectWrite there: counted in before it starts, ended
// once nothing of it runs any more (run_capture ends its group). When it did
// not end well (it failed, a signal ended it, it could not be run to its
// end), what it left goes as soon as no other writer is active there. A
// command that ends well costs a registration and nothing more. Blocking.
platform::Result<platform::process::Output> run_writing_objects(const platform::process::Command& cmd,
                                                                std::optional<std::string_view> input = std::nullopt);

}  // namespace vesk::git::storage
