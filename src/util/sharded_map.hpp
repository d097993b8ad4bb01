#pragma once
// A concurrent hash map split into shards, each behind its own reader/writer
// lock. Every operation locks only its key's shard and hands out copies, so
// no lock outlives a call (callers may suspend or run git freely with what
// they got). Iteration visits the shards one after another: a snapshot is
// consistent per shard, not across the map.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/encoding.hpp"

namespace vesk::purgatory {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  // Each map gets its own random seed, so shard placement differs per map.
  ShardedMap() {
    std::array<std::uint8_t, sizeof(std::size_t)> bytes{};
    platform::random_bytes(bytes);
    for (auto b : bytes) seed_ = (seed_ << 8) | b;
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }

  void insert_or_assign(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  // Runs `fn(V&)` under the shard's write lock on the entry, creating it
  // with `V{}` first when absent. `fn` must be quick and must not suspend.
  template <class Fn>
  decltype(auto) upsert(const K& key, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return std::forward<Fn>(fn)(s.map[key]);
  }

  // Under one write lock: inserts `make()` when the key is absent, else runs
  // `update(V&)` on the entry. True when it inserted.
  template <class Make, class Update>
  bool insert_or_update(const K& key, Make&& make, Update&& update) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(key, std::forward<Make>(make)());
      return true;
    }
    std::forward<Update>(update)(it->second);
    return false;
  }

  // Runs `fn(V&)` on an existing entry under the write lock; false when absent.
  template <class Fn>
  bool modify(const K& key, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<Fn>(fn)(it->second);
    return true;
  }

  // Runs `fn(V&)` on an existing entry under the write lock and removes the
  // entry, before the lock is released, when `fn` returns true. False when
  // the key is absent.
  template <class Fn>
  bool modify_or_erase(const K& key, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    if (std::forward<Fn>(fn)(it->second)) s.map.erase(it);
    return true;
  }

  // Removes the entry in one locked step when `pred(const V&)` holds.
  template <class Pred>
  bool erase_when(const K& key, Pred&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !std::forward<Pred>(pred)(std::as_const(it->second))) return false;
    s.map.erase(it);
    return true;
  }

  std::optional<V> erase(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    V out = std::move(it->second);
    s.map.erase(it);
    return out;
  }

  // Removes every entry for which `pred(key, value&)` is true; `pred` may
  // also edit the values it keeps. Returns the removed pairs.
  template <class Pred>
  std::vector<std::pair<K, V>> erase_if(Pred&& pred) {
    std::vector<std::pair<K, V>> out;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(it->first, it->second)) {
          out.emplace_back(it->first, std::move(it->second));
          it = s.map.erase(it);
        } else {
          ++it;
        }
      }
    }
    return out;
  }

  // Calls `fn(const K&, const V&)` for every entry, holding one shard's read
  // lock at a time; `fn` must not touch this map.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Like for_each, stopping at the first entry for which `pred` is true.
  template <class Pred>
  bool any_of(Pred&& pred) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map)
        if (pred(k, v)) return true;
    }
    return false;
  }

  // Copies of every (key, value) pair, shard by shard.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) out.emplace_back(k, v);
    }
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;  // guarded by mu
  };

  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }
  std::size_t index(const K& key) const {
    std::size_t h = Hash{}(key) ^ (seed_ + 0x9e3779b97f4a7c15ULL);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return h % kShards;
  }

  std::size_t seed_ = 0;
  std::array<Shard, kShards> shards_;
};

}  // namespace vesk::purgatory
