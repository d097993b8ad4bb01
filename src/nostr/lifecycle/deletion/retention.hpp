#pragma once
// The retention windows of a stored deletion request or request to vanish.
// From its base (last use, else first sight) a request is served for the
// served seconds of its class (used or unused), then only gates incoming
// events for the additional gating seconds, then it has expired.
#include <cstdint>

#include "platform/base/error.hpp"
#include "src/config/config.hpp"
#include "src/nostr/lifecycle/tombstones.hpp"

namespace vesk::nostr::lifecycle::deletion {

std::uint64_t unix_now();

// base + served seconds; "deletion-request served retention deadline
// overflow" when that does not fit.
platform::Result<std::uint64_t> served_deadline(const config::Config& config, const RequestLifecycleRecord& record);
// Whether now is at or after base + served + gating seconds.
platform::Result<bool> request_is_expired(const config::Config& config, const RequestLifecycleRecord& record,
                                          std::uint64_t now);

}  // namespace vesk::nostr::lifecycle::deletion
