#pragma once
// The per-path lock table of contributor repositories, created once at
// server start and shared by the push, the removal of empty repositories,
// purgatory and the deletion lifecycle. A path's PrsPathState lives while
// someone holds it: everyone who locks one of its locks, or counts a push
// in, holds the state itself meanwhile, so all users of a path at one time
// share one state, and a path nobody uses (a push to a made-up name whose
// repository is gone) leaves nothing.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/async/mutex.hpp"
#include "src/util/held_entries.hpp"

namespace vesk::quorl06 {

struct PrsPathState {
  // Serialises creation, the start and the end of a push, and removal of
  // one repository. A short blocking lock: never held across a git run
  // that serves a client, nor across co_await.
  std::mutex mu;
  // Pushes between repository preparation and their end; changed and read
  // under `mu`. Removal waits for it to be zero.
  std::atomic<unsigned> in_flight{0};
  // Held by a push from its look for deleted pull requests until git's refs
  // are settled, and again while it mirrors refs into the announced
  // repositories; held by the deletion of a pull request while it removes
  // the pull request's refs. So a push either sees the deletion's request
  // and writes nothing, or is done writing before the deletion looks. An
  // async lock: held across git runs. Taken before the family write lease;
  // a holder of several takes them in path order. Its guard does not keep
  // the state: hold the state as long as the guard.
  platform::async::AsyncMutex accept;
};

class PrsRepoLocks {
 public:
  PrsRepoLocks();

  // The entry of `path` (lexically normalised, so "a//b" and "a/b" share
  // one): the one someone holds, or a fresh one. It leaves the table with
  // its last holder.
  std::shared_ptr<PrsPathState> path_state(const std::filesystem::path& path);
  // Whether someone holds the entry of `path`, without making one.
  bool contains(const std::filesystem::path& path) const;
  // The paths whose entry is held.
  std::size_t size() const;

 private:
  util::HeldEntries<std::string, PrsPathState> entries_;
};

}  // namespace vesk::quorl06
