#pragma once
// The repository lifecycle locks: the shared side of one repository's lock,
// held while git serves it so that the repository cannot be deleted
// underneath a clone, and the exclusive side of several, held by work that
// changes repositories (deletion, recovery, ref expiry). The lock store
// implements this.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vesk::nostr::lifecycle {

struct RepositoryScope {
  std::string owner_hex;  // owner public key, lower-case hex
  std::string identifier;
};

// Holds one read lock; dropping it releases the lock.
class LifecycleReadGuard {
 public:
  struct Held {
    virtual ~Held() = default;
  };
  LifecycleReadGuard() = default;
  explicit LifecycleReadGuard(std::unique_ptr<Held> held) : held_(std::move(held)) {}
  LifecycleReadGuard(LifecycleReadGuard&&) noexcept = default;
  LifecycleReadGuard& operator=(LifecycleReadGuard&&) noexcept = default;

 private:
  std::unique_ptr<Held> held_;
};

// Holds the write locks of some repositories; dropping it releases them all.
class LifecycleWriteGuards {
 public:
  struct Held {
    virtual ~Held() = default;
  };
  LifecycleWriteGuards() = default;
  explicit LifecycleWriteGuards(std::unique_ptr<Held> held) : held_(std::move(held)) {}
  LifecycleWriteGuards(LifecycleWriteGuards&&) noexcept = default;
  LifecycleWriteGuards& operator=(LifecycleWriteGuards&&) noexcept = default;

 private:
  std::unique_ptr<Held> held_;
};

class RepositoryLifecycle {
 public:
  virtual ~RepositoryLifecycle() = default;
  virtual boost::asio::awaitable<LifecycleReadGuard> read_repository(RepositoryScope scope) = 0;
  // The write locks of every scope, taken in sorted order without repeats
  // (so two callers never wait on each other crosswise).
  virtual boost::asio::awaitable<LifecycleWriteGuards> write_repositories(std::vector<RepositoryScope> scopes) = 0;
};

}  // namespace vesk::nostr::lifecycle
