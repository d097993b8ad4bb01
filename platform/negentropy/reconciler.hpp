#pragma once
// The range-based reconciliation that both sides run. The initiator (the
// client) opens with fingerprints of its whole set; each side answers every
// range whose fingerprint differs from its own by splitting it further, until
// ranges are small enough to exchange as id lists. The initiator learns which
// ids only it has ("have") and which only the other side has ("need").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/negentropy/fingerprint.hpp"
#include "platform/negentropy/item.hpp"
#include "platform/negentropy/wire.hpp"

namespace platform::negentropy {

enum class Role { Initiator, Responder };

// The smallest frame size limit accepted; below it a single split could not
// be sent at all.
inline constexpr std::size_t kMinFrameSizeLimit = 4096;

class Reconciler {
 public:
  // `items` may come in any order; they are sorted and deduplicated here.
  // `frame_size_limit` bounds every outgoing binary message (0: no bound;
  // otherwise at least kMinFrameSizeLimit).
  Reconciler(Role role, std::vector<Item> items, std::size_t frame_size_limit = 0);

  // The initiator's first message.
  std::string initiate();

  struct Outcome {
    // The next message to send; none when the initiator has nothing left to
    // ask (reconciliation complete). A responder always answers.
    std::optional<std::string> reply;
  };
  // Processes one incoming binary message. The initiator adds to `have` and
  // `need`; the responder leaves them alone (they may be null).
  Result<Outcome> reconcile(std::span<const std::uint8_t> message, std::vector<Id>* have,
                            std::vector<Id>* need) const;

  std::size_t size() const { return items_.size(); }
  std::span<const Item> items() const { return items_; }

 private:
  void split(MessageWriter& out, std::size_t lower, std::size_t upper, const Bound& upper_bound) const;
  std::size_t find_upper(std::size_t lower, const Bound& bound) const;
  bool over_budget(std::size_t size) const;

  Role role_;
  std::vector<Item> items_;
  std::size_t frame_size_limit_;
  RangeFingerprints fingerprints_;
};

}  // namespace platform::negentropy
