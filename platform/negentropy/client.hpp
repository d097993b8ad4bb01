#pragma once
// The initiating side of NIP-77: reconciles a local inventory with a relay's
// set for the same filter and reports which ids only we have ("have") and
// which only the relay has ("need"). Messages are NIP-77's hex strings: the
// first goes in NEG-OPEN, the rest in NEG-MSG.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/negentropy/item.hpp"
#include "platform/negentropy/reconciler.hpp"

namespace platform::negentropy {

struct ClientOptions {
  // Longest outgoing message in hex characters (0: no limit; otherwise
  // raised to at least 2 * kMinFrameSizeLimit).
  std::size_t frame_size_limit = 0;
  // Replies accepted before giving up, so a peer that never converges
  // cannot keep us busy forever.
  std::size_t max_rounds = 10000;
};

struct Summary {
  std::vector<Id> have;  // in the local inventory, not at the relay
  std::vector<Id> need;  // at the relay, not in the local inventory
  std::size_t rounds = 0;  // replies processed
};

class Client {
 public:
  explicit Client(std::vector<Item> inventory, ClientOptions options = {});

  // The initial message (hex) for NEG-OPEN.
  std::string initiate();
  // Takes the relay's reply (hex) and returns the next NEG-MSG (hex), or none
  // when the reconciliation is complete. Fails on a malformed reply, a
  // protocol version we do not speak ("unsupported ...", kind Unsupported),
  // a call out of turn, or too many rounds.
  Result<std::optional<std::string>> reconcile(std::string_view reply_hex);

  bool done() const { return state_ == State::Done; }
  // What was learned so far; once done, each id once, sorted.
  const std::vector<Id>& have() const { return summary_.have; }
  const std::vector<Id>& need() const { return summary_.need; }
  Summary take_summary() { return std::move(summary_); }

 private:
  enum class State { Fresh, Waiting, Done };

  Reconciler reconciler_;
  ClientOptions options_;
  State state_ = State::Fresh;
  Summary summary_;
};

// Which message the transport is asked to carry.
enum class Step { Open, Message };

// Sends one message to the relay (NEG-OPEN for Step::Open, NEG-MSG after
// that) and returns its NEG-MSG reply (hex), or an error such as the relay's
// NEG-ERR reason. The caller sends NEG-CLOSE when it is done.
using Transport = std::function<Result<std::string>(Step step, std::string_view message_hex)>;

// Runs a whole reconciliation over the transport. Transport errors are
// returned unchanged.
Result<Summary> reconcile(std::vector<Item> inventory, const Transport& transport, ClientOptions options = {});

}  // namespace platform::negentropy
