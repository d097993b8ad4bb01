#pragma once
// Re-judging the state events of an identifier once one of its
// announcements was accepted or held: held state events whose author is now
// authorised are applied, stored and handed to live subscribers; stored
// state events are re-applied so that a new maintainer's view gets the refs.
#include <functional>
#include <memory>
#include <string>

#include "corvex/corvex.hpp"
#include "src/nostr/policy/held_events.hpp"
#include "src/nostr/policy/seams.hpp"
#include "src/nostr/policy/state_policy.hpp"

namespace platform::relay {
class Relay;
}

namespace vesk::nostr::policy {

class DependentStateReevaluation final : public StateReevaluation {
 public:
  struct Dependencies {
    corvex::SharedCorvex database;
    std::shared_ptr<HeldEvents> purgatory;
    StatePolicy state_policy;
    std::shared_ptr<DeletionService> deletion;  // optional
    // The relay once it exists, for live subscribers; may give nothing.
    std::function<std::shared_ptr<platform::relay::Relay>()> local_relay;
  };

  explicit DependentStateReevaluation(Dependencies deps) : deps_(std::move(deps)) {}

  asio::awaitable<void> check_purgatory_state_events_for_identifier(std::string identifier) override;
  asio::awaitable<void> reconcile_stored_state_events_for_identifier(std::string identifier) override;

 private:
  // A held state event that was applied: kept in the main database, handed
  // to subscribers, and released from purgatory.
  // `ticket` was taken before the entry was read; a request recorded since
  // gets its second look at the saved event (DeletionService).
  asio::awaitable<void> store_released(const platform::nostr::Event& event, const std::string& identifier,
                                       lifecycle::RequestTicket ticket);

  Dependencies deps_;
};

}  // namespace vesk::nostr::policy
