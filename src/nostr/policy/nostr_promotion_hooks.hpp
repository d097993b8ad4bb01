#pragma once
// The relay's promotion hooks: history capture before every promoted save,
// recovery of a deleted repository before its announcement is promoted, and
// re-admission of refused events (maintainer announcements, state events)
// that waited for a promoted announcement. Built for passes started by the
// write policy or the purgatory fetch (recovery_only) and for passes after
// a git push (git_push); the two differ only in where their handles come
// from.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/nostr/event.hpp"
#include "platform/relay/relay.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/promotion/promotion_hooks.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::git::sync {

class NostrPurgatoryPromotionHooks final : public PurgatoryPromotionHooks {
 public:
  // The policy's deletion service, its rejected-events index and its relay
  // handle as they are now (either may still be missing).
  static std::shared_ptr<NostrPurgatoryPromotionHooks> recovery_only(
      std::shared_ptr<nostr::policy::Nip34WritePolicy> policy, purgatory::Purgatory purgatory);
  static std::shared_ptr<NostrPurgatoryPromotionHooks> git_push(
      std::shared_ptr<nostr::policy::Nip34WritePolicy> policy,
      std::shared_ptr<nostr::policy::RejectedEventsIndex> index, platform::relay::RelayHandle relay,
      purgatory::Purgatory purgatory);

  NostrPurgatoryPromotionHooks(std::shared_ptr<nostr::policy::DeletionService> deletion,
                               platform::relay::RelayHandle relay,
                               std::shared_ptr<nostr::policy::Nip34WritePolicy> policy,
                               std::shared_ptr<nostr::policy::RejectedEventsIndex> index,
                               purgatory::Purgatory purgatory);

  boost::asio::awaitable<void> before_event_saved(const platform::nostr::Event& event,
                                                  PromotionContext context) override;
  boost::asio::awaitable<void> before_announcement_promote(const platform::nostr::Event& announcement,
                                                           std::string identifier) override;
  boost::asio::awaitable<void> after_announcement_saved(const platform::nostr::Event& announcement) override;
  // The deletion service's door (see DeletionService::after_judged_save).
  nostr::lifecycle::RequestTicket requests_seen() const override;
  boost::asio::awaitable<bool> taken_out_after_save(const platform::nostr::Event& event,
                                                    nostr::lifecycle::RequestTicket ticket) override;
  boost::asio::awaitable<bool> may_save(const platform::nostr::Event& event, nostr::lifecycle::RequestTicket ticket,
                                        nostr::lifecycle::SaveSection& section) override;
  boost::asio::awaitable<nostr::lifecycle::PromotionMark> begin_promotion(
      std::string identifier, nostr::lifecycle::PromotionStart start) override;

  // Re-admits refused state events that waited for (owner, identifier).
  boost::asio::awaitable<void> reprocess_state_dependencies(platform::nostr::PublicKey owner, std::string identifier);

  bool has_index() const { return index_ != nullptr; }
  bool has_relay() const { return relay_ != nullptr; }

 private:
  std::shared_ptr<nostr::policy::DeletionService> deletion_;  // may be null: nothing to capture or recover
  platform::relay::RelayHandle relay_;
  std::shared_ptr<nostr::policy::Nip34WritePolicy> policy_;
  std::shared_ptr<nostr::policy::RejectedEventsIndex> index_;
  purgatory::Purgatory purgatory_;
};

}  // namespace vesk::git::sync
