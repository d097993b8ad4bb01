#pragma once
// The one table of `serve` options. The parser, the help, the `Config`
// builder and the documentation export all read it, so an option's flag,
// variable, default and help text are written down once.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/cli/arg_spec.hpp"
#include "src/config/config.hpp"
#include "platform/base/error.hpp"

namespace vesk::config {

using FieldRef = std::variant<std::string Config::*, std::optional<std::string> Config::*, bool Config::*,
                              std::optional<bool> Config::*, std::uint64_t Config::*, std::uint32_t Config::*,
                              std::optional<std::uint64_t> Config::*, std::vector<std::string> Config::*,
                              std::vector<IpNetwork> Config::*, DatabaseBackend Config::*>;

struct OptionMeta {
  cli::ArgSpec spec;
  FieldRef field;
};

// The fifty options in declaration order.
std::span<const OptionMeta> serve_options();
std::vector<cli::ArgSpec> serve_arg_specs();

// Checks one value text against a value type: the parser's value check.
// The message is the reason alone ("invalid digit found in string").
platform::Result<void> check_value(cli::ValueType type, std::string_view text);

// Builds the record field by field; every text was checked by the parser
// already, so an error here means a value that bypassed it.
platform::Result<Config> build_config(const cli::Values& values);

}  // namespace vesk::config
