#pragma once
// The write-policy hook: every EVENT a client sends is put to it after the
// id and signature checks and before anything is stored.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/nostr/event.hpp"
#include "platform/relay/pending_saves.hpp"

namespace platform::relay {

namespace asio = boost::asio;

// What a policy keeps for an event it accepted until the road that stores
// it has saved it and looked again (recheck_saved): its place beside what
// could take the event out meanwhile, say. Dropped then; most acceptances
// keep nothing.
struct AcceptHold {
  virtual ~AcceptHold() = default;
};

// Store the event and hand it to live subscriptions.
struct PolicyAccept {
  std::shared_ptr<AcceptHold> hold;
};

// Do not store; answer the client with OK `ok` and "prefix: message".
struct PolicyAnswer {
  std::string message;
  std::string prefix;
  bool ok = false;
};

using PolicyResult = std::variant<PolicyAccept, PolicyAnswer>;

inline PolicyResult policy_accept() { return PolicyAccept{}; }
inline PolicyResult policy_refuse(std::string prefix, std::string message) {
  return PolicyAnswer{std::move(message), std::move(prefix), false};
}
// The event is held (in purgatory) until its git data arrives: not stored
// now, but the client is told it was taken.
inline PolicyResult policy_hold(std::string message) { return PolicyAnswer{std::move(message), "purgatory", true}; }
// The policy already holds the event (stored, or in purgatory): nothing is
// stored again, and the sender is told it succeeded, as for any duplicate.
inline PolicyResult policy_duplicate(std::string message) {
  return PolicyAnswer{std::move(message), "duplicate", true};
}

class WritePolicy {
 public:
  virtual ~WritePolicy() = default;
  // `sender` is the client's address; the sync engine passes 127.0.0.1
  // port 0 for events pulled from other relays. The hook may call
  // Relay::broadcast.
  virtual asio::awaitable<PolicyResult> admit_event(const nostr::Event& event,
                                                    const asio::ip::tcp::endpoint& sender) = 0;

  // A session saves its events while it reads and admits the next ones.
  // These two say how far admission may run ahead of the saves, so that each
  // answer is the one that handling the session's events one at a time
  // would give. The defaults keep that order strictly: every admission
  // waits until the session's earlier events are stored.
  //
  // True when admit_event for this event reads nothing that an earlier
  // event of the same session could change, except through events for which
  // orders_later_admissions holds.
  virtual bool admits_ahead_of_saves(const nostr::Event&) const { return false; }
  // True when storing this event may change how later events are admitted
  // (a deletion request, say): admissions after it wait for its save.
  virtual bool orders_later_admissions(const nostr::Event&) const { return true; }

  // True when admit_event_ahead may be asked about this event while earlier
  // events of the session are still being saved (as for events judged
  // ahead, it waits only for those that order later admissions).
  virtual bool accepts_ahead_of_saves(const nostr::Event&) const { return false; }
  // The answer admit_event would give once the session's earlier events are
  // stored, when it is already certain: an acceptance resting on what is
  // stored now and that storing more cannot undo (`earlier` tells what the
  // earlier events not stored yet could take out: a newer version, or what
  // a request of their author names), or a refusal that nothing they store
  // could change. Nothing otherwise, and the event is put to admit_event
  // once they are stored.
  virtual asio::awaitable<std::optional<PolicyResult>> admit_event_ahead(const nostr::Event&,
                                                                         const asio::ip::tcp::endpoint&,
                                                                         const PendingSaves& /*earlier*/) {
    co_return std::nullopt;
  }
  // For an event judged or accepted ahead: the answer admit_event would give,
  // when the policy can tell it at once from what it holds in memory, without
  // waiting for anything, and nothing the session's earlier events store can
  // change it. Nothing otherwise: the event is then judged as usual.
  virtual std::optional<PolicyResult> admit_event_at_once(const nostr::Event&, const asio::ip::tcp::endpoint&) {
    return std::nullopt;
  }

  // What an admission read may be overtaken while the event is saved: a
  // request recorded after the admission looked, whose own look at the store
  // came before the save. A road reads admission_epoch() before it asks the
  // policy, and saved_epoch() once the save has committed; only when the two
  // differ does it put the stored event to recheck_saved(), whose answer
  // replaces the save's (the policy has then taken the event out again).
  // saved_epoch() is read under the lock the epoch moves under, so a request
  // recorded after that read finds the saved event when it looks.
  virtual std::uint64_t admission_epoch() const { return 0; }
  virtual std::uint64_t saved_epoch() const { return 0; }
  virtual asio::awaitable<std::optional<PolicyResult>> recheck_saved(const nostr::Event&) { co_return std::nullopt; }
};

// Accepts every event. For tests and benchmarks only: a server must be given
// its real admission policy.
class AcceptAllPolicy final : public WritePolicy {
 public:
  asio::awaitable<PolicyResult> admit_event(const nostr::Event&, const asio::ip::tcp::endpoint&) override {
    co_return policy_accept();
  }
  bool admits_ahead_of_saves(const nostr::Event&) const override { return true; }
  bool orders_later_admissions(const nostr::Event&) const override { return false; }
  std::optional<PolicyResult> admit_event_at_once(const nostr::Event&, const asio::ip::tcp::endpoint&) override {
    return policy_accept();
  }
};

}  // namespace platform::relay
