#pragma once
// Relays owed a full rebuild of their live coverage that must wait for their
// historic batches to drain first: a consolidation closes every live
// subscription, so it never runs under a batch still in flight.
#include <cstddef>
#include <string>
#include <unordered_set>

namespace vesk::sync {

class DeferredConsolidations {
 public:
  // With batches pending the relay is remembered and false comes back
  // (later); without, any earlier deferral is dropped and true comes back
  // (now).
  bool request(const std::string& relay, bool pending);
  // True once, when the relay was deferred and its batches have drained;
  // while batches are pending nothing changes.
  bool take_ready(const std::string& relay, bool pending);
  bool contains(const std::string& relay) const;
  // Forgets the relay; true when it was deferred.
  bool cancel(const std::string& relay);
  std::size_t size() const { return relays_.size(); }

 private:
  std::unordered_set<std::string> relays_;
};

}  // namespace vesk::sync
