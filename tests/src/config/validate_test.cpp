#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "config_fixture.hpp"
#include "test_keys.hpp"

namespace vesk::config {
namespace {

Config valid() {
  auto c = testing::defaults();
  c.relay_owner_nsec = testing::nsec(1);
  return c;
}

struct Case {
  std::string name;
  std::function<void(Config&)> change;
  std::optional<std::string> error;  // nullopt: passes
};

TEST(ConfigValidate, RulesInOrderWithTheirMessages) {
  const std::string base_msg =
      "VESK_BASE_PATH must be '/' or a normalized absolute URL path without a trailing slash, empty segment, query, "
      "fragment, '.' or '..'";
  const std::string rule7 =
      "VESK_ARCHIVE_QUORL_SERVICES cannot be used with VESK_ARCHIVE_WHITELIST. These options are mutually exclusive.";
  const std::string rule8 =
      "VESK_ARCHIVE_READ_ONLY=true requires either VESK_ARCHIVE_ALL=true, VESK_ARCHIVE_WHITELIST, or "
      "VESK_ARCHIVE_QUORL_SERVICES to be set";
  const std::string rule14 =
      "VESK_PRIVATE_PUBLIC_ORIGIN must be an http(s) origin without a path, query, or fragment";
  const std::string rule23 =
      "VESK_REPOSITORY_WHITELIST cannot be used with VESK_ARCHIVE_READ_ONLY=true. Archive read-only mode rejects "
      "announcements that don't match the archive whitelist, regardless of service listing. Either set "
      "VESK_ARCHIVE_READ_ONLY=false or use VESK_ARCHIVE_WHITELIST instead of VESK_REPOSITORY_WHITELIST.";
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto base = [](std::string p) { return [p](Config& c) { c.base_path = p; }; };

  std::vector<Case> cases = {
      {"defaults", [](Config&) {}, std::nullopt},
      {"no key", [](Config& c) { c.relay_owner_nsec.reset(); },
       "relay_owner_nsec not set (should be set by Config::load())"},
      {"bad key", [](Config& c) { c.relay_owner_nsec = "nsec1nope"; }, "Invalid relay_owner_nsec format"},
      {"hex key", [](Config& c) { c.relay_owner_nsec = testing::secret_hex(2); }, std::nullopt},
      {"base /quorl", base("/quorl"), std::nullopt},
      {"base /quorl/", base("/quorl/"), base_msg},
      {"base quorl", base("quorl"), base_msg},
      {"base empty", base(""), base_msg},
      {"base //", base("/a//b"), base_msg},
      {"base dot", base("/a/./b"), base_msg},
      {"base dotdot", base("/a/../b"), base_msg},
      {"base query", base("/a?x"), base_msg},
      {"base fragment", base("/a#x"), base_msg},
      {"base space", base("/a b"), base_msg},
      {"base backslash", base("/a\\b"), base_msg},
      {"base encoded dot", base("/a/%2e/b"), base_msg},
      {"base non-ascii", base("/\xc3\xa9"), base_msg},
      {"identifiers fine", [](Config& c) { c.startup_integrity_identifiers = {"a", "b"}; }, std::nullopt},
      {"identifier with slash", [](Config& c) { c.startup_integrity_identifiers = {"a/b"}; },
       "VESK_STARTUP_INTEGRITY_IDENTIFIERS contains invalid repository identifier \"a/b\""},
      {"identifier twice", [](Config& c) { c.startup_integrity_identifiers = {"a", "b", "a"}; },
       "VESK_STARTUP_INTEGRITY_IDENTIFIERS contains duplicate repository identifier \"a\""},
      {"invalid identifier twice reports invalid", [](Config& c) { c.startup_integrity_identifiers = {"..", ".."}; },
       "VESK_STARTUP_INTEGRITY_IDENTIFIERS contains invalid repository identifier \"..\""},
      {"identifier escaped", [](Config& c) { c.startup_integrity_identifiers = {"", "q\"x", "q\"x"}; },
       "VESK_STARTUP_INTEGRITY_IDENTIFIERS contains invalid repository identifier \"\""},
      {"archive all with services",
       [](Config& c) {
         c.archive_all = true;
         c.archive_quorl_services = "a.example";
       },
       "VESK_ARCHIVE_QUORL_SERVICES cannot be used with VESK_ARCHIVE_ALL=true. These options are mutually "
       "exclusive."},
      {"whitelist with services",
       [](Config& c) {
         c.archive_whitelist = "repo";
         c.archive_quorl_services = "a.example";
       },
       rule7},
      {"invalid-only whitelist with services",
       [](Config& c) {
         c.archive_whitelist = "abc/x";
         c.archive_quorl_services = "a.example";
       },
       std::nullopt},
      {"read only without archive", [](Config& c) { c.archive_read_only = true; }, rule8},
      {"read only with invalid-only whitelist",
       [](Config& c) {
         c.archive_read_only = true;
         c.archive_whitelist = "abc/x";
       },
       rule8},
      {"archive all with whitelist",
       [](Config& c) {
         c.archive_all = true;
         c.archive_whitelist = "repo";
       },
       std::nullopt},
      {"private mode with members",
       [](Config& c) {
         c.private_mode = true;
         c.private_members = testing::npub(3);
       },
       std::nullopt},
      {"private mode without members", [](Config& c) { c.private_mode = true; },
       "VESK_PRIVATE_MODE=true requires at least one npub in VESK_PRIVATE_MEMBERS"},
      {"private mode with quorl06",
       [](Config& c) {
         c.private_mode = true;
         c.private_members = testing::npub(3);
         c.quorl06_enable = true;
       },
       "VESK_PRIVATE_MODE=true cannot be combined with VESK_QUORL06_ENABLE=true because the QUORL-06 contributor "
       "endpoint is intentionally unauthenticated"},
      {"members without private mode", [](Config& c) { c.private_members = testing::npub(3); },
       "VESK_PRIVATE_MEMBERS requires VESK_PRIVATE_MODE=true"},
      {"invalid member without private mode", [](Config& c) { c.private_members = "bob"; },
       "Invalid VESK_PRIVATE_MEMBERS entry 'bob': expected an npub"},
      {"origin with port", [](Config& c) { c.private_public_origin = " https://relay.example.org:8443 "; },
       std::nullopt},
      {"origin with slash", [](Config& c) { c.private_public_origin = "https://relay.example.org/"; }, std::nullopt},
      {"origin blank", [](Config& c) { c.private_public_origin = "   "; }, std::nullopt},
      {"origin path", [](Config& c) { c.private_public_origin = "https://relay.example.org/x"; }, rule14},
      {"origin query", [](Config& c) { c.private_public_origin = "https://relay.example.org/?a"; }, rule14},
      {"origin fragment", [](Config& c) { c.private_public_origin = "https://relay.example.org#f"; }, rule14},
      {"origin scheme", [](Config& c) { c.private_public_origin = "ftp://relay.example.org"; }, rule14},
      {"origin bare host", [](Config& c) { c.private_public_origin = "relay.example.org"; },
       "VESK_PRIVATE_PUBLIC_ORIGIN must be an absolute URL"},
      {"holding retention", [](Config& c) { c.holding_retention_secs = 0; },
       "VESK_HOLDING_RETENTION_SECS must be greater than 0"},
      {"holding interval", [](Config& c) { c.holding_cleanup_interval_secs = 0; },
       "VESK_HOLDING_CLEANUP_INTERVAL_SECS must be greater than 0"},
      {"descendant limit", [](Config& c) { c.sync_recursive_descendant_limit = 0; },
       "VESK_SYNC_RECURSIVE_DESCENDANT_LIMIT must be greater than 0"},
      {"first zero retention named",
       [](Config& c) {
         c.deletion_request_retention_used_served_after_last_used_secs = 0;
         c.deletion_request_retention_used_unserved_gating_additional_secs = 0;
       },
       "VESK_DELETION_REQUEST_RETENTION_USED_SERVED_AFTER_LAST_USED_SECS must be greater than 0"},
      {"retention sum exactly max",
       [](Config& c) {
         c.deletion_request_retention_unused_served_secs = kMax - 5;
         c.deletion_request_retention_unused_unserved_gating_additional_secs = 5;
       },
       std::nullopt},
      {"unused retention overflow",
       [](Config& c) {
         c.deletion_request_retention_unused_served_secs = kMax - 4;
         c.deletion_request_retention_unused_unserved_gating_additional_secs = 5;
       },
       "unused deletion-request retention served and additional gating durations must not overflow when combined"},
      {"used retention overflow",
       [](Config& c) {
         c.deletion_request_retention_used_served_after_last_used_secs = kMax;
         c.deletion_request_retention_used_unserved_gating_additional_secs = 1;
       },
       "used deletion-request retention served and additional gating durations must not overflow when combined"},
      {"subscriptions zero", [](Config& c) { c.relay_max_subscriptions = 0; },
       "VESK_RELAY_MAX_SUBSCRIPTIONS must be greater than 0"},
      {"event size zero", [](Config& c) { c.relay_max_event_size_bytes = 0; },
       "VESK_RELAY_MAX_EVENT_SIZE_BYTES must be greater than 0"},
      {"event size 5 MiB", [](Config& c) { c.relay_max_event_size_bytes = 5242880; }, std::nullopt},
      {"event size above 5 MiB", [](Config& c) { c.relay_max_event_size_bytes = 5242881; },
       "VESK_RELAY_MAX_EVENT_SIZE_BYTES must not exceed the 5 MiB WebSocket message limit"},
      {"filter limit zero", [](Config& c) { c.relay_filter_limit = 0; },
       "VESK_RELAY_FILTER_LIMIT must be greater than 0"},
      {"repository whitelist with default read only",
       [](Config& c) {
         c.archive_all = true;
         c.repository_whitelist = "repo";
       },
       rule23},
      {"repository whitelist with read only off",
       [](Config& c) {
         c.archive_all = true;
         c.archive_read_only = false;
         c.repository_whitelist = "repo";
       },
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = valid();
    tc.change(c);
    auto r = c.validate();
    if (!tc.error) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *tc.error);
    }
  }
}

}  // namespace
}  // namespace vesk::config
