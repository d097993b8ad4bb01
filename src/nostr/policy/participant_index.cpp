#include "src/nostr/policy/participant_index.hpp"

#include <mutex>

namespace vesk::nostr::policy {

std::shared_ptr<ProactiveParticipantAuthorIndex> ProactiveParticipantAuthorIndex::shared() {
  return std::make_shared<ProactiveParticipantAuthorIndex>();
}

void ProactiveParticipantAuthorIndex::replace(std::unordered_set<platform::nostr::PublicKey> authors) {
  std::unique_lock lock(mu_);
  authors_.swap(authors);
}

bool ProactiveParticipantAuthorIndex::contains(const platform::nostr::PublicKey& author) const {
  std::shared_lock lock(mu_);
  return authors_.contains(author);
}

platform::relay::PolicyResult ProactiveParticipantAuthorIndex::admit(const platform::nostr::Event& event) const {
  if (event.kind != 0 && event.kind != 10002)
    return platform::relay::policy_refuse("invalid", "Proactive identity policy received a non-identity event");
  if (contains(event.pubkey)) return platform::relay::policy_accept();
  return platform::relay::policy_refuse("restricted",
                                        "Kind 0/10002 author must participate in an accepted repository thread");
}

}  // namespace vesk::nostr::policy
