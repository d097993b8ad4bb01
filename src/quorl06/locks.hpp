#pragma once
// The per-path lock table of contributor repositories, created once at
// server start and shared by the push, the removal of empty repositories,
// purgatory and the deletion lifecycle. Each contributor repository path
// has one PrsPathState for the life of the process: entries are never
// removed, so a repository removed and created again keeps its mutex.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/async/mutex.hpp"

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
  // a holder of several takes them in path order.
  platform::async::AsyncMutex accept;
};

class PrsRepoLocks {
 public:
  // The entry of `path` (lexically normalised, so "a//b" and "a/b" share
  // one), inserted on first use.
  std::shared_ptr<PrsPathState> path_state(const std::filesystem::path& path);
  // Whether an entry exists, without inserting one.
  bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PrsPathState>> entries_;  // guarded by mu_
};

}  // namespace vesk::quorl06
