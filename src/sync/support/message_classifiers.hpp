#pragma once
// Readings of the free texts that remote relays send in NOTICE, CLOSED and
// OK messages: rate limits, refusals of a REQ's filter count, the learned
// size limit of a relay's subscription state, and policy refusals. Each is a
// pure function of the text and never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::sync {

// The bounded category of a relay's policy refusal; its label names it in
// metrics and logs.
enum class PolicyRefusalCategory : std::uint8_t {
  AuthenticationRequired = 0,
  Blocked = 1,
  Restricted = 2,
  MembershipRequired = 3,
  FilterIncompatible = 4,
};

std::string_view policy_refusal_category_label(PolicyRefusalCategory category);

// "rate" and "limit" both, or "too many", "slow down" or "throttl", in any
// letter case.
bool is_rate_limit_message(std::string_view text);

// "invalid number of filters" or "max filter count", in any letter case.
bool is_filter_count_refusal(std::string_view text);

// The number after the first "active subscriptions exceed max size " (any
// letter case): white space skipped, then one word of an optional "+" and
// digits only that fits 64 bits; nothing otherwise.
std::optional<std::uint64_t> subscription_state_byte_limit(std::string_view text);

// A CLOSED asking for NIP-42 authentication: "auth-required" or
// "authentication required", in any ASCII letter case.
bool is_auth_required_message(std::string_view text);

// "too many queries" in any ASCII letter case, unless the text refuses a
// REQ's filter count.
bool is_query_rate_limit_message(std::string_view text);

// What kind of policy refusal the text reports, if any. A filter-count
// refusal or a filter the relay cannot take is FilterIncompatible; a rate
// limit is no policy refusal. Never AuthenticationRequired: that category
// belongs to a relay that still refuses after authenticating.
std::optional<PolicyRefusalCategory> policy_refusal(std::string_view text);

// The longest relay text (NOTICE, CLOSED, NEG-ERR) that goes into a log
// field.
inline constexpr std::size_t RELAY_TEXT_LOG_LIMIT = 256;

// A relay's text as a log field holds it: at most RELAY_TEXT_LOG_LIMIT
// bytes, cut before a UTF-8 character that would not fit whole. The log
// sink escapes control characters.
std::string relay_text_for_log(std::string_view text);

}  // namespace vesk::sync
