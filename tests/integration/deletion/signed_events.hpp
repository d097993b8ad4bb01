/*
 * Gives tests the wall clock in whole seconds and signs events with empty content at a time the
 * caller passes, so one event can be dated exactly before or after another, for example unix_now()
 * - 10.
 */
#pragma once
// Signed events for the deletion tests, dated relative to the wall clock.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"

namespace vesk::testing {

inline platform::nostr::Timestamp unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline platform::nostr::Event sign(const platform::nostr::Keys& keys, platform::nostr::Kind kind,
                                   platform::nostr::Tags tags, platform::nostr::Timestamp at) {
  auto event = platform::nostr::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

}  // namespace vesk::testing
