#pragma once
// JSON helpers over Boost.JSON: parsing as a value, the pretty printer that
// every snapshot file and document uses (two-space indentation, "key": value),
// and small typed accessors that report errors as values instead of throwing.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::json {

namespace bj = boost::json;

Result<bj::value> parse(std::string_view text);
// Like parse, but fails when any object holds the same key twice.
Result<bj::value> parse_rejecting_duplicate_keys(std::string_view text);

// Compact, insertion order kept.
std::string compact(const bj::value& v);
// Two-space indentation, "key": value, no trailing newline.
std::string pretty(const bj::value& v);

// Typed member access: absent member -> NotFound, wrong type -> InvalidInput.
Result<const bj::value*> member(const bj::object& o, std::string_view key);
Result<std::string> get_string(const bj::object& o, std::string_view key);
Result<std::uint64_t> get_u64(const bj::object& o, std::string_view key);
Result<std::int64_t> get_i64(const bj::object& o, std::string_view key);
Result<bool> get_bool(const bj::object& o, std::string_view key);

// Exact integer conversions of a JSON number (no fractions, no overflow).
std::optional<std::uint64_t> as_u64(const bj::value& v);
std::optional<std::int64_t> as_i64(const bj::value& v);

}  // namespace platform::json
