#pragma once
// The program's name and version: the command line prints them and the
// build-information metric reports the version.
#include <string_view>

namespace vesk::cli {

inline constexpr std::string_view kProgramName = "vesk-quorl";
inline constexpr std::string_view kVersion = "3.0.7";

}  // namespace vesk::cli
