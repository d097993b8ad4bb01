#pragma once
// The log target of the git sync steps: copies, alignment, promotion passes
// and their mirrors.
#include <string_view>

namespace vesk::git::sync {

inline constexpr std::string_view kLogTarget = "vesk_quorl::git::sync";

}  // namespace vesk::git::sync
