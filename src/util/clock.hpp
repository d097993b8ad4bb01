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

// t + secs, or the last representable instant when that lies beyond it.
inline MonoTime add_seconds(MonoTime t, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(MonoTime::max() - t).count();
  if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return MonoTime::max();
  return t + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Whole seconds from `since` to `now`; 0 when `since` is not before `now`.
inline std::uint64_t whole_seconds_since(MonoTime now, MonoTime since) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace vesk::sync
