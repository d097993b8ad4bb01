#pragma once
// Interfaces of the subsystems the admission policy calls that live
// elsewhere: the deletion gate and handlers, and the repository rules for
// announcements, state events and pull requests. The policy holds them as
// shared handles; one that is not installed refuses its kinds with "error"
// rather than pretending to decide.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"
#include "src/nostr/lifecycle/request_ticket.hpp"

namespace vesk::nostr::policy {

namespace asio = boost::asio;
using platform::relay::PolicyResult;

// Deletion requests, vanish requests and the gate every event passes.
class DeletionService {
 public:
  virtual ~DeletionService() = default;
  // Nothing: the event passes. A result: returned to the sender unchanged.
  virtual asio::awaitable<std::optional<PolicyResult>> gate(const platform::nostr::Event& event) = 0;
  // True when the gate is known at once, without a read or a wait, to let
  // the event pass (its author never sent a request, say); false when only
  // gate() can tell.
  virtual bool passes_gate_at_once(const platform::nostr::Event&) const { return false; }
  // How many requests were recorded: read before the gate, and again after
  // the save (recorded_after_save, which orders itself against the
  // requests' own look at the store). Only when it moved in between can a
  // request have come too late to find the saved event.
  virtual std::uint64_t recorded_requests() const { return 0; }
  virtual std::uint64_t recorded_requests_after_save() const { return 0; }
  // The second look at an event saved after it was judged, for when a
  // request may have looked for it before the save: when a request covers
  // it, the request is applied again (the event goes, with its refs, as it
  // would have gone had it been stored before the request came) and the
  // gate's answer is returned; a state event whose repository lost its
  // last announcement meanwhile goes as that deletion takes such states
  // ("invalid", as a state without announcement is refused). Nothing when
  // the event may stay.
  virtual asio::awaitable<std::optional<PolicyResult>> second_look(const platform::nostr::Event&) {
    co_return std::nullopt;
  }
  // The same door for the roads that save what they judged or held earlier
  // (promotions, re-admissions): request_ticket() before the road reads
  // what it judges (held entries, repository data, the gate), and
  // after_judged_save() once the save committed, which gives the second
  // look only when a request was recorded in between or was being applied
  // at the ticket; a pull request also goes when the cascade of its
  // repository's announcements would take it now. Its answer: the event
  // was taken out again.
  virtual lifecycle::RequestTicket request_ticket() const { return {}; }
  virtual asio::awaitable<std::optional<PolicyResult>> after_judged_save(const platform::nostr::Event&,
                                                                         lifecycle::RequestTicket) {
    co_return std::nullopt;
  }
  // The same door right before such a save. With `refusal`, a request
  // recorded since the ticket (or being applied then) covers the event: it
  // was applied again, as after a save, and the event must not be saved.
  // Otherwise the event may be saved, and `section` is held until the save
  // has committed: a request recorded meanwhile waits for it before it
  // looks at the store. No read when no request came since the ticket.
  struct SaveDoor {
    std::optional<PolicyResult> refusal;
    lifecycle::SaveSection section;
  };
  virtual asio::awaitable<SaveDoor> before_judged_save(const platform::nostr::Event&, lifecycle::RequestTicket) {
    co_return SaveDoor{};
  }
  // A promotion's place in the order of its identifier beside the deletion
  // requests that read it (RepositoryLifecycleLocks::begin_promotion); held
  // from before the road reads what it promotes until it is done.
  virtual asio::awaitable<lifecycle::PromotionMark> begin_promotion(std::string, lifecycle::PromotionStart) {
    co_return lifecycle::PromotionMark();
  }
  // Whether a deletion request is in line for the identifier (for any
  // identifier when empty), and the wait for it: a repository event that
  // may start a promotion comes after such a request.
  virtual bool request_in_line(std::string_view) const { return false; }
  virtual asio::awaitable<void> requests_in_line_ended(std::string) { co_return; }
  virtual asio::awaitable<PolicyResult> handle_deletion(const platform::nostr::Event& event) = 0;
  virtual asio::awaitable<PolicyResult> handle_vanish(const platform::nostr::Event& event) = 0;
  // After a state event or announcement was accepted: keeps the versions it
  // supersedes.
  virtual asio::awaitable<void> capture_superseded_replaceable_history(const platform::nostr::Event& event) = 0;
  // An announcement version that no longer lists this service de-lists the
  // repository the older version had.
  virtual asio::awaitable<void> maybe_apply_runtime_delist_deletion(const platform::nostr::Event& announcement) = 0;
  // Restores a repository deleted earlier for (owner, identifier) when a new
  // announcement asks for it again; true when one was restored.
  virtual asio::awaitable<bool> maybe_recover_deleted_repository_for_scope(const platform::nostr::PublicKey& owner,
                                                                          std::string identifier) = 0;
};

// Re-judging the state events of an identifier after one of its
// announcements was accepted or held. Failures are logged by the
// implementation; nothing is reported back.
class StateReevaluation {
 public:
  virtual ~StateReevaluation() = default;
  // State events held in purgatory for the identifier.
  virtual asio::awaitable<void> check_purgatory_state_events_for_identifier(std::string identifier) = 0;
  // State events already stored for the identifier, re-applied so that a new
  // maintainer's repository view gets the refs.
  virtual asio::awaitable<void> reconcile_stored_state_events_for_identifier(std::string identifier) = 0;
};

// The rules for state events (30618) and pull requests (1618, 1619).
// `synced` is true for events the sync engine pulled from another relay.
class RepositoryRules {
 public:
  virtual ~RepositoryRules() = default;
  virtual asio::awaitable<PolicyResult> handle_state(const platform::nostr::Event& event, bool synced) = 0;
  virtual asio::awaitable<PolicyResult> handle_pull_request(const platform::nostr::Event& event, bool synced) = 0;
};

}  // namespace vesk::nostr::policy
