#pragma once
// The NIP-11 relay information document. Other servers of the protocol read
// it (notably "supported_quorls") to recognise what this service offers, so
// the key order and values are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/config/config.hpp"

namespace vesk::http::nip11 {

// The relay's WebSocket message limit (5 MiB).
inline constexpr std::uint64_t kMaxMessageLength = 5 * 1024 * 1024;
inline constexpr std::uint64_t kMaxSubidLength = 250;
// The program's project page, named in "software".
inline constexpr const char* kSoftwareUrl = "https://quorl.dev/vesk-quorl";

struct RelayLimitation {
  std::uint64_t max_message_length = kMaxMessageLength;
  std::uint64_t max_subscriptions = 0;
  std::uint64_t max_limit = 0;
  std::uint64_t max_subid_length = kMaxSubidLength;
  std::uint64_t default_limit = 0;
  bool restricted_writes = true;
};

struct RelayInformationDocument {
  std::string name;
  std::string description;
  std::optional<std::string> pubkey;
  std::optional<std::string> contact;
  std::vector<std::uint16_t> supported_nips;
  std::string software;
  std::string version;
  std::optional<std::string> icon;
  RelayLimitation limitation;
  std::vector<std::string> supported_quorls;
  std::string repo_acceptance_criteria;
  std::optional<std::string> curation;

  // Never fails: without the owner key only "pubkey" is left out.
  static RelayInformationDocument from_config(const vesk::config::Config& config);
  // Pretty-printed, keys in declaration order, absent optionals left out.
  platform::Result<std::string> to_json() const;
};

// "<version>-<first 8 digits of the commit>", as the build-information
// metric reports them.
std::string version_string();

}  // namespace vesk::http::nip11
