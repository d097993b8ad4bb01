#pragma once
// The bookkeeping of bounded recovery for event ids a relay named in a
// reconciliation and then did not deliver: per relay, which ids are still
// missing, how often each was asked for in vain, when the next attempt may
// start, whether one runs, and whether recovering everything may clear the
// relay's historic-sync failure. No input or output, never waits; callers
// hold the index's mutex for one call at a time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/nostr/types.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

namespace missing_events {

inline constexpr std::size_t kIdsPerAttempt = 300;
inline constexpr std::uint32_t kAttemptsPerId = 12;
inline constexpr std::size_t kRecordedBatches = 16;
inline constexpr std::uint32_t kMaxBackoffExponent = 16;
// One relay's answers may name any number of ids; what one relay can make
// us keep is bounded.
inline constexpr std::size_t kMaxPendingPerRelay = 10'000;

// 500 ms when VESK_TEST is exactly "1" (read at each call), else 30 s.
std::chrono::nanoseconds base_backoff();
// 5 s in test mode, else 900 s.
std::chrono::nanoseconds backoff_cap();
// base × 2^min(exponent, 16), capped; exact integer arithmetic.
std::chrono::nanoseconds backoff_for(std::uint32_t exponent);

}  // namespace missing_events

struct RelayRecoveryState {
  std::deque<platform::nostr::EventId> queue;
  std::vector<platform::nostr::EventId> in_flight;
  std::vector<std::uint64_t> batch_ids;
  MonoTime next_attempt{};
  std::unordered_map<platform::nostr::EventId, std::uint32_t> pending;
  std::uint64_t total_recovered = 0;
  std::uint32_t attempts = 0;
  bool running = false;
  bool can_restore_health = true;
};

struct RecoveryOutcome {
  struct AllRecovered {
    bool can_restore_health = false;
    std::size_t recovered = 0;
    std::uint64_t total_recovered = 0;
  };
  struct Partial {
    std::size_t recovered = 0;
    std::size_t remaining = 0;
    std::chrono::nanoseconds next_attempt_in{0};
  };
  struct NoProgress {
    std::uint32_t attempt = 0;
    std::size_t remaining = 0;
    std::chrono::nanoseconds next_attempt_in{0};
  };
  struct SomeExpired {
    std::uint32_t attempts = 0;
    std::size_t expired = 0;
    std::size_t remaining = 0;
    std::chrono::nanoseconds next_attempt_in{0};
  };
  struct Expired {
    std::uint32_t attempts = 0;
    std::size_t remaining = 0;
  };
  std::variant<AllRecovered, Partial, NoProgress, SomeExpired, Expired> value;
};

struct RecoveryRegistration {
  std::size_t added = 0;
  std::size_t pending = 0;
  // Ids not kept because the relay already had its maximum pending.
  std::size_t dropped = 0;
};

class MissingEventRecoveryIndex {
 public:
  RecoveryRegistration register_ids(const std::string& relay, std::uint64_t batch_id,
                                    const std::vector<platform::nostr::EventId>& ids, bool had_failures,
                                    MonoTime now);
  std::vector<std::string> idle_relays() const;
  std::optional<std::vector<platform::nostr::EventId>> pending_ids(const std::string& relay) const;
  std::optional<std::pair<std::vector<platform::nostr::EventId>, std::uint32_t>> begin_attempt(
      const std::string& relay, MonoTime now);
  void defer_attempt(const std::string& relay, MonoTime now);
  std::optional<RecoveryOutcome> complete_attempt(const std::string& relay,
                                                  const std::unordered_set<platform::nostr::EventId>& accounted,
                                                  MonoTime now);
  std::optional<RecoveryOutcome> clear_satisfied(const std::string& relay,
                                                 const std::vector<platform::nostr::EventId>& ids);
  std::size_t clear_relay(const std::string& relay);
  void note_failed_batch(const std::string& relay, std::uint64_t batch_id);

  // For inspection (tests, metrics).
  const RelayRecoveryState* find(const std::string& relay) const;
  std::size_t relay_count() const { return relays_.size(); }

 private:
  std::unordered_map<std::string, RelayRecoveryState> relays_;
};

}  // namespace vesk::sync
