#pragma once
// The standard process figures (CPU time, descriptors, memory, start time,
// threads) of the own process, read from /proc on every gather.
#include <memory>

#include "src/metrics/registry.hpp"

namespace vesk::metrics {

std::shared_ptr<const Collector> make_process_collector();

}  // namespace vesk::metrics
