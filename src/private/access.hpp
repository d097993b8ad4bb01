#pragma once
// The member set of private mode: created from the configured members and
// replaced as a whole when more members are learnt. Sessions watch its
// replacements so that a member who loses access can be dropped.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "platform/async/notify.hpp"
#include "platform/nostr/types.hpp"

namespace vesk::private_ {

struct PublicKeyHash {
  std::size_t operator()(const platform::nostr::PublicKey& k) const noexcept;
};
using MemberSet = std::unordered_set<platform::nostr::PublicKey, PublicKeyHash>;

namespace detail {
struct AccessState {
  std::shared_mutex mu;
  MemberSet members;                    // guarded by mu
  std::atomic<std::uint64_t> changes{0};
  platform::async::Notify notify;
};
}  // namespace detail

// Receiver of the change counter: remembers the last value it has seen.
class AccessChanges {
 public:
  // The current counter; marks it as seen.
  std::uint64_t borrow_and_update();
  // True when a change happened since the last value seen.
  bool has_changed() const;
  // Returns once the counter moved past the last value seen (at once if it
  // already has), and marks the new value as seen.
  boost::asio::awaitable<void> changed();

 private:
  friend class PrivateAccess;
  AccessChanges(std::shared_ptr<detail::AccessState> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::AccessState> s_;
  std::uint64_t seen_;
};

// A shared handle: every copy refers to the same set.
class PrivateAccess {
 public:
  // The distinct keys of the list; counter 0.
  static PrivateAccess create(std::vector<platform::nostr::PublicKey> members);

  // Swaps in the new set when it differs from the current one and then wakes
  // every receiver; true iff it differed.
  bool replace(MemberSet members);
  bool replace(const std::vector<platform::nostr::PublicKey>& members);

  std::size_t len() const;
  bool contains(const platform::nostr::PublicKey& key) const;
  // A receiver that has seen the current counter, so it wakes at the next
  // replacement that changes the set.
  AccessChanges subscribe() const;
  std::uint64_t change_count() const;

 private:
  explicit PrivateAccess(std::shared_ptr<detail::AccessState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::AccessState> s_;
};

}  // namespace vesk::private_
