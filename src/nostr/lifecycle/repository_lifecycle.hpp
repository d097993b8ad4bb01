#pragma once
// The repository lifecycle locks as the git route uses them: the shared side
// of one repository's lock, held while git serves it so that the repository
// cannot be deleted underneath a clone. The lock store implements this.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vesk::nostr::lifecycle {

struct RepositoryScope {
  std::string owner_hex;  // owner public key, lower-case hex
  std::string identifier;
  friend bool operator==(const RepositoryScope&, const RepositoryScope&) = default;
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

class RepositoryLifecycle {
 public:
  virtual ~RepositoryLifecycle() = default;
  virtual boost::asio::awaitable<LifecycleReadGuard> read_repository(RepositoryScope scope) = 0;
};

}  // namespace vesk::nostr::lifecycle
