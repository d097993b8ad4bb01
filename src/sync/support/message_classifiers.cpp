/*
 * Recognises what a relay means by looking for fixed phrases in its lowercased text. Several
 * phrases overlap, so the order of tests matters: a filter-count refusal is looked for before a
 * rate limit, in policy_refusal as in is_query_rate_limit_message, since such a text may also say
 * "too many". relay_text_for_log only shortens the text for logging.
 */
#include "src/sync/support/message_classifiers.hpp"

#include <array>
#include <limits>
#include <string>

#include "src/util/text_folding.hpp"

namespace vesk::sync {

namespace {

// Expects text already in lower case, so that callers fold it once.
bool is_filter_count_refusal_lowered(std::string_view lowered) {
  return contains(lowered, "invalid number of filters") || contains(lowered, "max filter count");
}

// An optional "+" and at least one digit, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap: after 1844674407370955161 a
    // digit 5 still fits 64 bits, a 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view policy_refusal_category_label(PolicyRefusalCategory category) {
  switch (category) {
    case PolicyRefusalCategory::AuthenticationRequired:
      return "authentication_required";
    case PolicyRefusalCategory::Blocked:
      return "blocked";
    case PolicyRefusalCategory::Restricted:
      return "restricted";
    case PolicyRefusalCategory::MembershipRequired:
      return "membership_required";
    case PolicyRefusalCategory::FilterIncompatible:
      return "filter_incompatible";
  }
  return "filter_incompatible";
}

bool is_rate_limit_message(std::string_view text) {
  const std::string lowered = keyword_lowercase(text);
  if (contains(lowered, "rate") && contains(lowered, "limit")) return true;
  static constexpr std::array<std::string_view, 3> kAlone = {"too many", "slow down", "throttl"};
  return contains_any(lowered, kAlone);
}

bool is_filter_count_refusal(std::string_view text) { return is_filter_count_refusal_lowered(ascii_lowercase(text)); }

bool is_auth_required_message(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  return contains(lowered, "auth-required") || contains(lowered, "authentication required");
}

bool is_query_rate_limit_message(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  return !is_filter_count_refusal_lowered(lowered) && contains(lowered, "too many queries");
}

std::optional<std::uint64_t> subscription_state_byte_limit(std::string_view text) {
  static constexpr std::string_view kPhrase = "active subscriptions exceed max size ";
  const std::string lowered = ascii_lowercase(text);
  const std::string_view s = lowered;
  const auto at = s.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + kPhrase.size();
  while (start < s.size()) {
    // A space may take several bytes; n is its length, 0 for anything else.
    const std::size_t n = unicode_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = start;
  while (end < s.size() && unicode_space_at(s, end) == 0) ++end;
  // A text going on with "4096 bytes" gives 4096, one with "4096," gives nothing because of the
  // comma, and one that ends after the phrase leaves an empty word, which also gives nothing.
  return parse_unsigned(s.substr(start, end - start));
}

std::optional<PolicyRefusalCategory> policy_refusal(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  if (is_filter_count_refusal_lowered(lowered)) return PolicyRefusalCategory::FilterIncompatible;
  // "blocked: rate limit exceeded" ends here with no category, though it says "blocked".
  if (is_rate_limit_message(text)) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kFilterTexts = {
      "unsupported filter", "filter item too large", "filter validation failed", "unsupported: invalid filters",
      "filter 'limit' must be a positive integer"};
  if (contains_any(lowered, kFilterTexts)) return PolicyRefusalCategory::FilterIncompatible;
  // The narrower reason goes first: "restricted: not a member" is MembershipRequired, and would be
  // Restricted if the tests were swapped.
  if (contains(lowered, "not a member") || contains(lowered, "membership"))
    return PolicyRefusalCategory::MembershipRequired;
  if (contains(lowered, "restricted")) return PolicyRefusalCategory::Restricted;
  if (contains(lowered, "blocked") || contains(lowered, "request rejected")) return PolicyRefusalCategory::Blocked;
  return std::nullopt;
}

std::string relay_text_for_log(std::string_view text) {
  if (text.size() <= RELAY_TEXT_LOG_LIMIT) return std::string(text);
  // The text is longer than the limit here, so text[end] exists. A three-byte character starting
  // at byte 255 has its second byte at 256; end steps back to 255 and the character is left out
  // whole.
  std::size_t end = RELAY_TEXT_LOG_LIMIT;
  // Back off continuation bytes (10xxxxxx) to the start of the character
  // that straddles the limit; a UTF-8 character has at most three. Bytes
  // that are not UTF-8 are cut where they fall.
  while (end > RELAY_TEXT_LOG_LIMIT - 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace vesk::sync
