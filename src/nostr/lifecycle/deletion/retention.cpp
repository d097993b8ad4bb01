/*
 * Works out when a recorded request stops being served and when it expires, in unsigned seconds.
 * The three private helpers all choose by whether last_used_at is set, so a record is measured by
 * one class throughout. Both deadline functions test each addition before making it and return an
 * error where a sum would wrap round to a deadline far too early.
 */
#include "src/nostr/lifecycle/deletion/retention.hpp"

#include <chrono>
#include <limits>

namespace vesk::nostr::lifecycle::deletion {

namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t base_of(const RequestLifecycleRecord& record) {
  return record.last_used_at ? *record.last_used_at : record.first_seen_at;
}

std::uint64_t served_secs(const config::Config& config, const RequestLifecycleRecord& record) {
  return record.last_used_at ? config.deletion_request_retention_used_served_after_last_used_secs
                             : config.deletion_request_retention_unused_served_secs;
}

std::uint64_t gating_secs(const config::Config& config, const RequestLifecycleRecord& record) {
  return record.last_used_at ? config.deletion_request_retention_used_unserved_gating_additional_secs
                             : config.deletion_request_retention_unused_unserved_gating_additional_secs;
}

}  // namespace

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A system clock set before 1970 gives 0 here, not a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

platform::Result<std::uint64_t> served_deadline(const config::Config& config, const RequestLifecycleRecord& record) {
  const auto base = base_of(record);
  const auto served = served_secs(config, record);
  // Tested by subtraction because base + served could itself wrap: with base 100, served may be at
  // most kMax - 100.
  if (served > kMax - base) return platform::fail("deletion-request served retention deadline overflow");
  return base + served;
}

platform::Result<bool> request_is_expired(const config::Config& config, const RequestLifecycleRecord& record,
                                          std::uint64_t now) {
  const auto served = served_secs(config, record);
  const auto gating = gating_secs(config, record);
  if (gating > kMax - served) return platform::fail("deletion-request retention duration overflow");
  const auto duration = served + gating;
  const auto base = base_of(record);
  if (duration > kMax - base) return platform::fail("deletion-request retention deadline overflow");
  // With base 1000, served 60 and gating 40, the request still holds at 1099 and has expired at
  // 1100.
  return now >= base + duration;
}

}  // namespace vesk::nostr::lifecycle::deletion
