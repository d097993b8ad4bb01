#include "src/purgatory/entries.hpp"

#include <algorithm>

namespace vesk::purgatory {

std::chrono::seconds SyncQueueEntry::backoff() const {
  if (attempts <= 1) return std::chrono::seconds{20};
  // Shift bounded so large counts cannot overflow before the cap applies.
  const std::uint32_t shift = std::min<std::uint32_t>(attempts - 1, 8);
  return std::chrono::seconds{std::min<std::int64_t>(std::int64_t{20} << shift, 120)};
}

}  // namespace vesk::purgatory
