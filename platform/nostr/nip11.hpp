#pragma once
// Reading NIP-11 relay-information documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"

namespace platform::nostr {

struct RelayLimitation {
  std::optional<std::int32_t> max_message_length;
  std::optional<std::int32_t> max_subscriptions;
  std::optional<std::int32_t> max_filters;
  std::optional<std::int32_t> max_limit;
  std::optional<std::int32_t> max_subid_length;
  std::optional<std::int32_t> max_event_tags;
  std::optional<std::int32_t> max_content_length;
  std::optional<std::int32_t> min_pow_difficulty;
  std::optional<bool> auth_required;
  std::optional<bool> payment_required;
  std::optional<bool> restricted_writes;
  std::optional<std::int32_t> created_at_lower_limit;
  std::optional<std::int32_t> created_at_upper_limit;
  std::optional<std::int32_t> default_limit;
  friend bool operator==(const RelayLimitation&, const RelayLimitation&) = default;
};

struct RelayFee {
  std::optional<std::int64_t> amount;
  std::optional<std::string> unit;
  std::optional<std::int64_t> period;
  std::vector<std::int64_t> kinds;
  friend bool operator==(const RelayFee&, const RelayFee&) = default;
};

struct RelayFees {
  std::vector<RelayFee> admission;
  std::vector<RelayFee> subscription;
  std::vector<RelayFee> publication;
  friend bool operator==(const RelayFees&, const RelayFees&) = default;
};

struct RelayInformationDocument {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> banner;
  std::optional<std::string> icon;
  std::optional<PublicKey> pubkey;
  // The relay's own key ("self").
  std::optional<PublicKey> self;
  std::optional<std::string> contact;
  std::optional<std::vector<std::int64_t>> supported_nips;
  std::optional<std::string> software;
  std::optional<std::string> version;
  std::optional<std::string> terms_of_service;
  std::optional<std::string> payments_url;
  std::optional<RelayFees> fees;
  std::optional<RelayLimitation> limitation;

  // Fails only when the text is not a JSON object. Documents in the wild
  // vary, so a member of the wrong type, a key that is not 64 hex digits or
  // a limitation number that is not an integer in the signed 32-bit range
  // reads as absent instead of failing the whole document.
  static Result<RelayInformationDocument> from_json(std::string_view text);
};

}  // namespace platform::nostr
