#pragma once
// The repository lifecycle locks as the git route uses them: the shared side
// of one repository's lock, held while git serves it so that the repository
// cannot be deleted underneath a clone. The lock store implements this.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vesk::nostr::lifecycle {

struct RepositoryScope {
  std::string owner_hex;  // owner public key, lower-case hex
  std::string identifier;
  friend bool operator==(const RepositoryScope&, const RepositoryScope&) = default;
};

class PromotionMark;

// How a promotion of an identifier takes its place beside the deletion
// requests that read the identifier (DeletionPolicy::write_after_promotions):
// a road that starts on its own (a fetch, a contributor push) waits for
// every request in line; one that may run inside a promotion of the same
// identifier (a re-evaluation, a pass over repositories a state filled)
// joins one under way at once, as the request waits for that one anyway,
// and waits for the requests in line only when none is under way.
enum class PromotionStart { AfterRequests, BesidePromotions };

// Holds one read lock; dropping it releases the lock.
class LifecycleReadGuard {
 public:
  struct Held {
    virtual ~Held() = default;
    // What marks a promotion of the scope's identifier under way; none
    // where the lock store keeps no marks.
    virtual std::unique_ptr<Held> mark_promotion() const { return nullptr; }
  };
  LifecycleReadGuard() = default;
  explicit LifecycleReadGuard(std::unique_ptr<Held> held) : held_(std::move(held)) {}
  LifecycleReadGuard(LifecycleReadGuard&&) noexcept = default;
  LifecycleReadGuard& operator=(LifecycleReadGuard&&) noexcept = default;

  // Lets go of the read lock for a promotion of what the push brought,
  // which may take the write lock itself, and marks that promotion under
  // way until the returned mark goes. The mark is made before the lock is
  // let go: a deletion request that gets the write lock afterwards sees it.
  PromotionMark promote() &&;

 private:
  std::unique_ptr<Held> held_;
};

// A promotion of one identifier under way; dropping it ends the mark.
class PromotionMark {
 public:
  PromotionMark() = default;
  explicit PromotionMark(std::unique_ptr<LifecycleReadGuard::Held> held) : held_(std::move(held)) {}
  PromotionMark(PromotionMark&&) noexcept = default;
  PromotionMark& operator=(PromotionMark&&) noexcept = default;

 private:
  std::unique_ptr<LifecycleReadGuard::Held> held_;
};

inline PromotionMark LifecycleReadGuard::promote() && {
  if (!held_) return PromotionMark();
  PromotionMark mark(held_->mark_promotion());
  held_.reset();
  return mark;
}

class RepositoryLifecycle {
 public:
  virtual ~RepositoryLifecycle() = default;
  virtual boost::asio::awaitable<LifecycleReadGuard> read_repository(RepositoryScope scope) = 0;
  // Whether a deletion request that reads `identifier` is in line for it
  // (for any identifier when empty), and the wait until none is. A push
  // waits for this before it takes its read lock, so that such a request
  // waits only for the pushes already under way.
  virtual bool request_in_line(std::string_view) const { return false; }
  virtual boost::asio::awaitable<void> requests_in_line_ended(std::string) { co_return; }
};

}  // namespace vesk::nostr::lifecycle
