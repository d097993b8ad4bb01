#include "src/nostr/policy/admission_unavailable.hpp"

namespace vesk::nostr::policy {

boost::asio::awaitable<platform::relay::PolicyResult> AdmissionUnavailable::admit_event(
    const platform::nostr::Event&, const boost::asio::ip::tcp::endpoint&) {
  co_return platform::relay::policy_refuse(kAdmissionUnavailablePrefix, kAdmissionUnavailableMessage);
}

}  // namespace vesk::nostr::policy
