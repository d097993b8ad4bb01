#pragma once
// The relay's side of one NIP-77 session (one NEG-OPEN subscription): it
// holds the relay's items for the session's filter and answers the client's
// initial message and every NEG-MSG after it, in NIP-77's hex form.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/negentropy/item.hpp"
#include "platform/negentropy/reconciler.hpp"

namespace platform::negentropy {

struct ServerLimits {
  // Longest answer in hex characters (0: no limit; otherwise raised to at
  // least 2 * kMinFrameSizeLimit). An answer that would be longer stops early
  // and leaves the rest to later rounds.
  std::size_t frame_size_limit = 0;
  // Most items one session may hold (0: no limit).
  std::size_t max_items = 0;
};

// The reason NIP-77 suggests for a filter that matches too many items.
inline constexpr std::string_view kTooBigReason = "blocked: this query is too big";

class ServerSession {
 public:
  // `items` may be in any order (a store lists newest first). Fails with
  // kTooBigReason (kind Busy) when there are more than `max_items`.
  static Result<ServerSession> open(std::vector<Item> items, const ServerLimits& limits = {});

  // Answers the NEG-OPEN initial message or a NEG-MSG; both hex. A malformed
  // message fails with a text that begins "invalid: " and fits a NEG-ERR
  // reason (kind InvalidInput); the session stays usable.
  Result<std::string> answer(std::string_view message_hex);
  // The same on binary messages.
  Result<std::string> answer_binary(std::span<const std::uint8_t> message);

  std::size_t item_count() const { return reconciler_.size(); }

 private:
  explicit ServerSession(Reconciler r) : reconciler_(std::move(r)) {}

  Reconciler reconciler_;
};

}  // namespace platform::negentropy
