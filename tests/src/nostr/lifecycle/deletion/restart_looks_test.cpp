// The start's second looks over in-memory stores: what a killed run stored
// after a request had looked for it (by id, by coordinate, to vanish, and a
// state whose announcement a request took) goes now; what no request
// covers, requests first seen before the watermark, and requests to delete
// a later version stay as they are; the watermark file moves to the start.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::nostr::lifecycle::RequestClassification;

class RestartLooksTest : public vesk::testing::DeletionFixture {
 protected:
  // Recorded as an accepted request is, without applying it: what a
  // killed run leaves when the event it covers was saved after the look.
  void record(const Event& request, std::uint64_t first_seen_at) {
    auto guard = rt.block_on(tombstones->lock_lifecycle());
    auto recorded =
        rt.block_on(tombstones->record_request_locked(request, first_seen_at, RequestClassification::LocallyActionable));
    ASSERT_TRUE(recorded) << recorded.error().display();
    put(request);
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(std::time(nullptr)); }
};

TEST_F(RestartLooksTest, WhatARequestCoversIsTakenOutAgainAndTheRestStays) {
  const auto t = static_cast<pn::Timestamp>(now());
  const auto note = sign(alice, 1, {}, t - 50);
  const auto kept_note = sign(alice, 1, {{"t", "kept"}}, t - 50);
  const auto old_state = state(alice, "repo", std::string(40, 'a'), t - 40);
  const auto newer_state = state(bob, "other", std::string(40, 'b'), t - 10);
  const auto bobs_note = sign(bob, 1, {}, t - 30);
  for (const auto& e : {note, kept_note, old_state, newer_state, bobs_note}) put(e);

  // By id; by coordinate, created before the newer version; to vanish,
  // created after bob's note.
  record(sign(alice, 5, {{"e", note.id.hex()}}, t - 20), now());
  record(sign(alice, 5, {{"a", "30618:" + alice.public_key().hex() + ":repo"}}, t - 20), now());
  record(sign(bob, 5, {{"a", "30618:" + bob.public_key().hex() + ":other"}}, t - 20), now());
  record(sign(bob, 62, {{"relay", "ALL_RELAYS"}}, t - 25), now());

  // A watermark newer than every request: nothing is looked at.
  auto none = rt.block_on(service->look_again_since(now() + 3600));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, vesk::nostr::lifecycle::deletion::RequestLooksReport{});
  EXPECT_TRUE(stored(note));

  auto report = rt.block_on(service->look_again_since(0));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->requests, 4u);
  EXPECT_FALSE(stored(note));
  EXPECT_FALSE(stored(old_state));
  EXPECT_FALSE(stored(bobs_note));
  EXPECT_TRUE(stored(kept_note));
  EXPECT_TRUE(stored(newer_state)) << "newer than the request by coordinate, and than the request to vanish";
  EXPECT_EQ(report->removed, 3u);
  // Again: nothing left to take.
  auto again = rt.block_on(service->look_again_since(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed, 0u);
}

TEST_F(RestartLooksTest, AStateSavedAfterItsAnnouncementWasDeletedGoesAsTheCascadeTakesIt) {
  const auto t = static_cast<pn::Timestamp>(now());
  const auto orphan = state(bob, "repo", std::string(40, 'c'), t - 10);
  put(orphan);
  // Alice's announcement of "repo" went by coordinate; bob's state of it
  // was saved after the cascade looked.
  record(sign(alice, 5, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, t - 5), now());
  auto report = rt.block_on(service->look_again_since(0));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(stored(orphan));
}

TEST_F(RestartLooksTest, TheStartMovesTheWatermarkToItsOwnTime) {
  const auto t = static_cast<pn::Timestamp>(now());
  const auto note = sign(alice, 1, {}, t - 50);
  put(note);
  // First seen long before the watermark written below.
  record(sign(alice, 5, {{"e", note.id.hex()}}, t - 20), now() - 7200);
  const auto file = git_root / "deletion-requests-applied.json";
  {
    std::ofstream(file) << "{\"looked_again_through\": " << now() - 60 << "}\n";
  }
  rt.block_on(service->run_startup_second_looks());
  EXPECT_TRUE(stored(note)) << "the request was looked at again by an earlier start";

  // An unreadable watermark: every request is taken.
  std::ofstream(file) << "garbage";
  const auto before = now();
  rt.block_on(service->run_startup_second_looks());
  EXPECT_FALSE(stored(note));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("\"looked_again_through\": ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stoull(text.substr(at + 24)), before);
}

}  // namespace
