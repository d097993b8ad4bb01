/*
 * Keeps a set of relay keys whose rebuild waits; the caller passes in whether batches are pending,
 * and erasing the key is what makes a deferral fire only once.
 */
#include "src/sync/planning/deferred_consolidation.hpp"

namespace vesk::sync {

bool DeferredConsolidations::request(const std::string& relay, bool pending) {
  if (pending) {
    relays_.insert(relay);
    return false;
  }
  relays_.erase(relay);
  return true;
}

bool DeferredConsolidations::take_ready(const std::string& relay, bool pending) {
  if (pending) return false;
  return relays_.erase(relay) > 0;
}

bool DeferredConsolidations::contains(const std::string& relay) const { return relays_.contains(relay); }

bool DeferredConsolidations::cancel(const std::string& relay) { return relays_.erase(relay) > 0; }

}  // namespace vesk::sync
