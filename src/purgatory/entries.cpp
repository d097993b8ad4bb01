/*
 * Works out the retry delay of the sync queue and the lifetimes that held entries get. Each value
 * comes from a test override if one is set, otherwise from the constants in the header. Overrides
 * are read once, on first use, and stay fixed for the process.
 */
#include "src/purgatory/entries.hpp"

#include <algorithm>

#include "src/util/test_seams.hpp"

namespace vesk::purgatory {

std::chrono::seconds SyncQueueEntry::backoff() const {
  static const auto seam = test_seams::duration("purgatory_retry");
  // Rounded up to whole seconds: 1500 ms becomes 2 s, and 0 becomes 1 s.
  if (seam) return std::max(std::chrono::seconds{1}, std::chrono::ceil<std::chrono::seconds>(*seam));
  if (attempts <= 1) return std::chrono::seconds{20};
  // Shift bounded so large counts cannot overflow before the cap applies.
  const std::uint32_t shift = std::min<std::uint32_t>(attempts - 1, 8);
  // Attempts 2, 3 and 4 give 40, 80 and 160, the last cut to 120.
  return std::chrono::seconds{std::min<std::int64_t>(std::int64_t{20} << shift, 120)};
}

std::chrono::milliseconds entry_lifetime() {
  static const auto life = test_seams::duration("purgatory_entry_lifetime").value_or(kEntryLifetime);
  return life;
}

std::chrono::milliseconds first_fetch_delay() {
  static const auto delay = test_seams::duration("purgatory_first_fetch").value_or(kFirstFetchDelay);
  return delay;
}

std::chrono::milliseconds soft_expired_life() {
  static const auto life = test_seams::duration("purgatory_soft_expired_life").value_or(kSoftExpiredExtraLife);
  return life;
}

}  // namespace vesk::purgatory
