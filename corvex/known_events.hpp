#pragma once
// KnownEvents: a store in front of another that remembers, for a while,
// what it is known to hold, so that the write policy can tell without a
// read that an event's reference is stored:
//   - the ids of regular events it saved, or that a read found;
//   - the addresses (kind, author, `d` value) of addressable events it saved,
//     or that a read found.
// Only regular ids are kept: a replaceable or addressable version leaves the
// store when a newer one comes, while its address stays. A yes from memory is
// always true at the moment it is given; a no says nothing (read the store).
//
// It forgets everything whenever events may leave the store by any other
// road: a delete, a wipe, or the save of a deletion or vanish request (the
// store behind may process those itself). A read that began before such a
// moment remembers nothing of what it found (see generation()).
//
// Not for a store that drops events on its own (the in-memory store evicts
// the oldest once full): what it dropped would still be remembered.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "corvex/corvex.hpp"

namespace corvex {

class KnownEvents final : public Corvex {
 public:
  // About `capacity` ids and as many addresses are kept (at most twice as
  // many): the oldest half goes when it is reached.
  static constexpr std::size_t kDefaultCapacity = 1 << 18;
  explicit KnownEvents(SharedCorvex inner, std::size_t capacity = kDefaultCapacity);

  std::string fmt() const override;
  std::string_view backend() const override { return inner_->backend(); }
  FeatureFlags features() const override { return inner_->features(); }

  boost::asio::awaitable<Result<SaveEventStatus>> save_event(const platform::nostr::Event& event) override;
  boost::asio::awaitable<std::vector<Result<SaveEventStatus>>> save_events(
      std::vector<std::shared_ptr<const platform::nostr::Event>> events) override;
  boost::asio::awaitable<Result<DatabaseEventStatus>> check_id(const platform::nostr::EventId& id) override;
  boost::asio::awaitable<Result<std::optional<platform::nostr::Event>>> event_by_id(
      const platform::nostr::EventId& id) override;
  boost::asio::awaitable<Result<std::size_t>> count(platform::nostr::Filter filter) override;
  boost::asio::awaitable<Result<Events>> query(platform::nostr::Filter filter) override;
  boost::asio::awaitable<Result<void>> query_encoded(platform::nostr::Filter filter, std::string prefix,
                                                     EncodedEvents& out) override;
  boost::asio::awaitable<Result<std::vector<NegentropyItem>>> negentropy_items(platform::nostr::Filter filter) override;
  boost::asio::awaitable<Result<void>> delete_events(platform::nostr::Filter filter) override;
  boost::asio::awaitable<Result<void>> wipe() override;

  const SharedCorvex& inner() const { return inner_; }

  // True when the event with this id is known to be stored.
  bool holds_event(const platform::nostr::EventId& id) const;
  // True when an addressable event of this kind and author whose `d` value is
  // `identifier` is known to be stored.
  bool holds_address(platform::nostr::Kind kind, const platform::nostr::PublicKey& author,
                     std::string_view identifier) const;

  // Taken before a read of the store; what the read found is remembered
  // through found() only when no forgetting came in between.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // A read begun at `seen` found `event`: its id (a regular event) or its
  // address (an addressable one) is remembered.
  void found(const platform::nostr::Event& event, std::uint64_t seen);

 private:
  // Two generations of keys: lookups see both, and when the newer one is
  // full the older goes.
  template <class Key>
  struct Recent {
    std::unordered_set<Key> newer, older;
    bool contains(const Key& k) const { return newer.contains(k) || older.contains(k); }
    void insert(Key k, std::size_t limit) {
      if (contains(k)) return;
      newer.insert(std::move(k));
      if (newer.size() >= limit) {
        older = std::move(newer);
        newer = {};
      }
    }
    void clear() {
      newer.clear();
      older.clear();
    }
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    Recent<platform::nostr::EventId> ids;  // guarded by mu
    Recent<std::string> addresses;         // guarded by mu
  };
  static constexpr std::size_t kShards = 64;

  static std::string address_key(platform::nostr::Kind kind, const platform::nostr::PublicKey& author,
                                 std::string_view identifier);
  Shard& shard_of(const platform::nostr::EventId& id) const { return shards_[id.bytes[0] % kShards]; }
  Shard& shard_of(const std::string& address) const {
    return shards_[std::hash<std::string>{}(address) % kShards];
  }
  void forget_all();
  static bool is_request(const platform::nostr::Event& event);
  // What the store answered for a save begun at `seen`.
  void saved(const platform::nostr::Event& event, const Result<SaveEventStatus>& status, std::uint64_t seen);

  SharedCorvex inner_;
  std::size_t per_shard_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace corvex
