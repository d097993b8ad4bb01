#pragma once
// A parsed JSON document that keeps every object member as written,
// repeated names included, so that a reader can refuse a field given twice
// in a record while a map keeps the last of a repeated key. Syntax errors
// name the line and column of the fault.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::purgatory::json_tree {

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
  std::string string;
  std::vector<Node> items;                             // Array
  std::vector<std::pair<std::string, Node>> members;   // Object, in document order
};

// Exactly one JSON value, whitespace around it allowed.
platform::Result<Node> parse(std::string_view text);

// The same value as Boost.JSON; of a repeated member the last one wins.
boost::json::value to_value(const Node& node);

// How a value is named in "invalid type" messages: `string "x"`,
// `integer 5`, `map`, `sequence`, ...
std::string describe(const Node& node);

}  // namespace vesk::purgatory::json_tree
