#pragma once
// A Config with every option at its default, as the parser builds it.
#include "src/config/options.hpp"

namespace vesk::config::testing {

inline Config defaults() {
  cli::Values values;
  for (const auto& m : serve_options())
    if (m.spec.default_value) values[std::string(m.spec.id)] = {std::string(*m.spec.default_value)};
  values["domain"] = {"relay.example.org"};
  auto c = build_config(values);
  return c ? *c : Config{};
}

}  // namespace vesk::config::testing
