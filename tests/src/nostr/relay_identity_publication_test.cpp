#include "src/nostr/relay_identity_publication.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/async/runtime.hpp"

namespace vesk::nostr::relay_identity {
namespace {

using namespace std::chrono_literals;

TEST(IdentityPublication, RefusalsSettleByTheirPrefix) {
  struct Case {
    const char* message;
    RefusalOutcome outcome;
  } cases[] = {
      {"duplicate: already have it", RefusalOutcome::AlreadyStored},
      {"blocked: not allowed", RefusalOutcome::Permanent},
      {"pow: difficulty 20", RefusalOutcome::Permanent},
      {"invalid: bad", RefusalOutcome::Permanent},
      {"unsupported: kind", RefusalOutcome::Permanent},
      {"restricted: members only", RefusalOutcome::Permanent},
      {"rate-limited: slow down", RefusalOutcome::Retry},
      {"error: database", RefusalOutcome::Retry},
      {"auth-required: log in", RefusalOutcome::Retry},
      {"whatever: custom", RefusalOutcome::Retry},
      {"no prefix at all", RefusalOutcome::Retry},
      {"", RefusalOutcome::Retry},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_refusal(c.message), c.outcome) << c.message;
}

TEST(IdentityPublication, RetryDelaysDoubleUpToTheirBound) {
  struct Case {
    const char* vesk_test;  // null: unset
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"1", {200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms}},
      {nullptr, {60s, 120s, 240s, 480s, 900s, 900s}},
      {"true", {60s, 120s, 240s, 480s, 900s, 900s}},
      {"01", {60s, 120s, 240s, 480s, 900s, 900s}},
  };
  for (const auto& c : cases) {
    if (c.vesk_test) ::setenv("VESK_TEST", c.vesk_test, 1);
    else ::unsetenv("VESK_TEST");
    std::vector<std::chrono::milliseconds> waits;
    std::chrono::milliseconds delay = 0ms;
    for (int i = 0; i < 6; ++i) waits.push_back(delay = next_retry_delay(delay));
    EXPECT_EQ(waits, c.waits) << (c.vesk_test ? c.vesk_test : "unset");
  }
  ::unsetenv("VESK_TEST");
}

TEST(IdentityPublication, NoTaskStartsWithoutSomethingToSendOrSomewhereToSendIt) {
  config::Config config;
  config.user_index_relays = "ws://127.0.0.1:1";
  platform::async::Runtime rt(1);
  platform::async::TaskGroup tasks(rt.executor());
  IdentityPublicationPlan empty;
  EXPECT_FALSE(spawn_user_index_publication(config, empty, nullptr, nullptr, tasks));

  IdentityPublicationPlan plan;
  plan.pending.push_back(platform::nostr::Event{});
  config.private_mode = true;
  EXPECT_FALSE(spawn_user_index_publication(config, plan, nullptr, nullptr, tasks));
  config.private_mode = false;
  config.user_index_relays = "https://example.test, not a url,";
  EXPECT_FALSE(spawn_user_index_publication(config, plan, nullptr, nullptr, tasks));
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace vesk::nostr::relay_identity
