#include "src/metrics/build_info.hpp"

#include "src/cli/version.hpp"

#ifndef VESK_BUILD_COMMIT
#define VESK_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace vesk::metrics {

std::string_view build_version() { return cli::kVersion; }
std::string_view build_commit() { return VESK_BUILD_COMMIT; }

}  // namespace vesk::metrics
