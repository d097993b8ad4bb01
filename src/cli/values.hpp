#pragma once
// Reading parsed values back out of cli::Values.
#include <string>

#include "src/cli/arg_spec.hpp"

namespace vesk::cli {

// The single text of an argument that always has one (a default or required).
inline std::string text_value(const Values& values, std::string_view id) {
  auto it = values.find(id);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

inline bool switch_value(const Values& values, std::string_view id) { return text_value(values, id) == "true"; }

}  // namespace vesk::cli
