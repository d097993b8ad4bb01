/*
 * Builds and signs an event with empty content, a step shared by the integration tests.
 */
#pragma once
// Events signed for integration tests; a signing failure fails the test.
#include <gtest/gtest.h>

#include <optional>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"

namespace vesk::testing {

inline platform::nostr::Event sign(const platform::nostr::Keys& keys, platform::nostr::Kind kind,
                                   platform::nostr::Tags tags,
                                   std::optional<platform::nostr::Timestamp> at = std::nullopt) {
  platform::nostr::EventBuilder builder(kind, "");
  builder.tags(std::move(tags));
  // Without `at` no time is set here, so the builder's own default stands; pass one when the order
  // of events matters.
  if (at) builder.created_at(*at);
  auto event = builder.sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

}  // namespace vesk::testing
