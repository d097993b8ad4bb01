#pragma once
// The monotonic clock of the sync engine's bookkeeping (backoffs, pauses,
// listings), with a seam so tests can drive hours of it without sleeping,
// and the saturating arithmetic every expiry check shares.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace vesk::sync {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoDuration = std::chrono::steady_clock::duration;

// Returns the current instant; empty means the real steady clock.
using MonoClock = std::function<MonoTime()>;

inline MonoTime read_clock(const MonoClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

// a × b, or the largest value when it would overflow.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// t + d held to the clock's range: the last (or first) representable instant
// when the sum lies beyond it. Correct for every t and d: an instant before
// the clock's epoch is ordinary (`now() - 1h` on a machine up for less than an
// hour), and `max() - t` would overflow for it.
constexpr MonoTime saturating_add(MonoTime t, MonoDuration d) {
  using Rep = MonoDuration::rep;
  const Rep at = t.time_since_epoch().count();
  const Rep step = d.count();
  if (step > 0 && at > std::numeric_limits<Rep>::max() - step) return MonoTime::max();
  if (step < 0 && at < std::numeric_limits<Rep>::min() - step) return MonoTime::min();
  return MonoTime(MonoDuration(at + step));
}

// t + secs, or the last representable instant when that lies beyond it.
constexpr MonoTime add_seconds(MonoTime t, std::uint64_t secs) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(MonoDuration::max()).count());
  if (secs > kMaxSecs) return MonoTime::max();
  return saturating_add(t, std::chrono::duration_cast<MonoDuration>(
                               std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs))));
}

// Whole seconds from `since` to `now`; 0 when `since` is not before `now`.
// The difference is taken unsigned: it fits even when the two instants lie
// further apart than the signed range (one before the epoch, one after).
constexpr std::uint64_t whole_seconds_since(MonoTime now, MonoTime since) {
  static_assert(MonoDuration::period::num == 1, "the clock counts fractions of a second");
  if (now <= since) return 0;
  const auto ticks = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(since.time_since_epoch().count());
  return ticks / static_cast<std::uint64_t>(MonoDuration::period::den);
}

}  // namespace vesk::sync
