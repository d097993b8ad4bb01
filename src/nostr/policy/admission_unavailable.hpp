#pragma once
// The admission seam: the relay is always given a write policy, and until the
// repository-event admission policy is part of the build it is this one,
// which refuses every client event with a machine-readable answer instead of
// storing anything unchecked.
#include "platform/relay/write_policy.hpp"

namespace vesk::nostr::policy {

inline constexpr const char* kAdmissionUnavailablePrefix = "blocked";
inline constexpr const char* kAdmissionUnavailableMessage = "event admission is not available in this build";

class AdmissionUnavailable final : public platform::relay::WritePolicy {
 public:
  boost::asio::awaitable<platform::relay::PolicyResult> admit_event(
      const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender) override;
};

}  // namespace vesk::nostr::policy
