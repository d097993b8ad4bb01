#pragma once
#include <string_view>

namespace vesk::metrics {

// The release version and the full source revision the program was built from.
std::string_view build_version();
std::string_view build_commit();

}  // namespace vesk::metrics
