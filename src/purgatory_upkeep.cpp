#include "src/purgatory_upkeep.hpp"

namespace vesk::server {

PurgatoryUpkeep purgatory_upkeep(std::shared_ptr<purgatory::Purgatory> purgatory) {
  PurgatoryUpkeep upkeep;
  // The snapshot file, the fetch queue and the clean-ups are being added to
  // Purgatory; each is bound here as it lands.
  (void)purgatory;
  return upkeep;
}

}  // namespace vesk::server
