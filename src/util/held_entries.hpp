#pragma once
// A table of shared entries, one per key, that live only while someone holds
// them: `get` hands out the key's entry, or a fresh one when nobody holds
// the key's entry any more, and the last holder's release removes it. So a
// table keyed by names that clients choose stays as large as what is in use,
// and two holders of one key always share one entry: a fresh entry is made
// only when no holder of the old one is left.
//
// A release takes the lock of its key's shard for a moment; the table holds
// no lock while it calls out, so an entry may be dropped anywhere.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "src/util/sharded_map.hpp"

namespace vesk::util {

template <class K, class T, class Hash = std::hash<K>>
class HeldEntries {
 public:
  // `on_change` is told 0 at once, then +1 when the table gains an entry and
  // -1 when it loses one (for a gauge); it must be quick and must not touch
  // the table.
  explicit HeldEntries(void (*on_change)(int) = nullptr) : core_(std::make_shared<Core>(on_change)) {
    if (on_change) on_change(0);
  }
  HeldEntries(const HeldEntries&) = delete;
  HeldEntries& operator=(const HeldEntries&) = delete;

  std::shared_ptr<T> get(const K& key) {
    if (auto known = core_->map.get(key))
      if (auto held = known->lock()) return held;
    // Made outside the shard's lock: dropping it, when another caller's
    // entry came first, takes that lock.
    std::shared_ptr<T> fresh(new T(), Release{core_, key});
    std::shared_ptr<T> held;
    const bool inserted = core_->map.insert_or_update(
        key, [&] { return std::weak_ptr<T>(fresh); },
        [&](std::weak_ptr<T>& slot) {
          held = slot.lock();
          // A slot whose entry is gone but not yet removed takes the fresh one.
          if (!held) slot = fresh;
        });
    if (inserted && core_->on_change) core_->on_change(1);
    return held ? held : fresh;
  }

  // Whether someone holds the key's entry.
  bool contains(const K& key) const {
    auto known = core_->map.get(key);
    return known && !known->expired();
  }

  // The entries in the table: those held, and for a moment those whose last
  // holder is just letting go.
  std::size_t size() const { return core_->map.size(); }

 private:
  struct Core {
    explicit Core(void (*change)(int)) : on_change(change) {}
    purgatory::ShardedMap<K, std::weak_ptr<T>, Hash> map;
    void (*const on_change)(int);
  };

  // The last holder's release: the slot goes unless a fresh entry took it.
  struct Release {
    std::shared_ptr<Core> core;
    K key;
    void operator()(T* entry) const {
      if (core->map.erase_when(key, [](const std::weak_ptr<T>& slot) { return slot.expired(); }) && core->on_change)
        core->on_change(-1);
      delete entry;
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace vesk::util
