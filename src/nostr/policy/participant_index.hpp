#pragma once
// The authors allowed to publish profiles (kind 0) and relay lists (kind
// 10002): participants of an accepted repository thread. The sync engine
// replaces the whole set; the policy only reads it.
#include <memory>
#include <shared_mutex>
#include <unordered_set>

#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"

namespace vesk::nostr::policy {

class ProactiveParticipantAuthorIndex {
 public:
  static std::shared_ptr<ProactiveParticipantAuthorIndex> shared();

  void replace(std::unordered_set<platform::nostr::PublicKey> authors);
  bool contains(const platform::nostr::PublicKey& author) const;
  platform::relay::PolicyResult admit(const platform::nostr::Event& event) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<platform::nostr::PublicKey> authors_;  // guarded by mu_
};

}  // namespace vesk::nostr::policy
