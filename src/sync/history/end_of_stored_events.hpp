#pragma once
// The bounds the end of a historic subscription works within: how many ids
// one local-store check and one retry REQ carry, how often a hydration is
// retried and how many pages a batch may take, and when a relay's exact-id
// hydration is judged unfit.
#include <cstddef>
#include <cstdint>

namespace vesk::sync {

inline constexpr std::size_t kLocalHydrationCheckIds = 1000;
inline constexpr std::size_t kHydrationRetryIdsPerReq = 300;
// A relay that delivers one id per retry would otherwise keep a batch open
// for as many rounds as it named ids.
inline constexpr std::uint64_t kMaxHydrationRetries = 8;
// A relay whose pages keep coming full (or that never moves back in time)
// would otherwise page one batch without end.
inline constexpr std::uint64_t kMaxPagesPerBatch = 4096;
// Fewer requested ids than this never judge a relay.
inline constexpr std::uint64_t kMaterialHydrationIds = 20;

// At least kMaterialHydrationIds requested and at most 10% of them
// delivered; the products saturate.
bool hydration_incompatible(std::uint64_t requested, std::uint64_t delivered);

}  // namespace vesk::sync
