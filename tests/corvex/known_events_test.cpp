// What the store in front remembers: only what is stored, and nothing once
// events may have left the store behind it.
#include <gtest/gtest.h>

#include "corvex/known_events.hpp"
#include "store_support/backends.hpp"

namespace {

using namespace store_test;
namespace pn = platform::nostr;

class KnownEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { known = std::make_shared<corvex::KnownEvents>(open_store(rt, Backend::Lmdb, dir)); }
  corvex::SaveEventStatus save(const pn::Event& e) {
    auto saved = rt.run(known->save_event(e));
    EXPECT_TRUE(saved.has_value());
    return saved ? *saved : corvex::SaveEventStatus::rejected(corvex::RejectedReason::Other);
  }
  bool stored(const pn::EventId& id) {
    auto found = rt.run(known->event_by_id(id));
    return found && found->has_value();
  }

  Runner rt{2};
  TempDir dir;
  std::shared_ptr<corvex::KnownEvents> known;
  const pn::PublicKey author = key_of(0xA1);
};

TEST_F(KnownEventsTest, RemembersWhatItStoredAndForgetsWhenEventsMayLeave) {
  const auto note = make_event(1, 0xA1, 100, 1);
  const auto list = make_event(2, 0xA1, 100, 10317);
  const auto repo = make_event(3, 0xA1, 100, 30617, {{"d", "r"}});
  const auto repo_newer = make_event(4, 0xA1, 200, 30617, {{"d", "r"}});
  EXPECT_TRUE(save(note).is_success());
  EXPECT_TRUE(save(list).is_success());
  EXPECT_TRUE(save(repo).is_success());
  EXPECT_TRUE(known->holds_event(note.id));
  // Versions of replaceable and addressable events go when a newer one
  // comes: only the address is kept.
  EXPECT_FALSE(known->holds_event(list.id));
  EXPECT_FALSE(known->holds_event(repo.id));
  EXPECT_TRUE(known->holds_address(30617, author, "r"));
  EXPECT_FALSE(known->holds_address(30617, author, "other"));
  EXPECT_TRUE(save(repo_newer).is_success());
  EXPECT_FALSE(stored(repo.id));
  EXPECT_TRUE(known->holds_address(30617, author, "r"));

  // A delete of anything forgets everything.
  pn::Filter unrelated;
  unrelated.add_id(id_of(0x77));
  ASSERT_TRUE(rt.run(known->delete_events(unrelated)).has_value());
  EXPECT_FALSE(known->holds_event(note.id));
  EXPECT_FALSE(known->holds_address(30617, author, "r"));

  // A duplicate is stored too; a deletion request the store behind
  // processes itself forgets, and the store no longer has the event.
  EXPECT_EQ(save(note).rejected_reason(), corvex::RejectedReason::Duplicate);
  EXPECT_TRUE(known->holds_event(note.id));
  EXPECT_TRUE(save(make_event(5, 0xA1, 300, 5, {{"e", note.id.hex()}})).is_success());
  EXPECT_FALSE(stored(note.id));
  EXPECT_FALSE(known->holds_event(note.id));

  const auto other = make_event(6, 0xA1, 100, 1111);
  EXPECT_TRUE(save(other).is_success());
  EXPECT_TRUE(known->holds_event(other.id));
  ASSERT_TRUE(rt.run(known->wipe()).has_value());
  EXPECT_FALSE(known->holds_event(other.id));
}

TEST_F(KnownEventsTest, AReadThatOverlapsAForgettingRemembersNothing) {
  const auto note = make_event(1, 0xA1, 100, 1);
  const auto repo = make_event(3, 0xA1, 100, 30617, {{"d", "r"}});
  // Stored behind its back: only a read can find them.
  ASSERT_TRUE(rt.run(known->inner()->save_event(note))->is_success());
  ASSERT_TRUE(rt.run(known->inner()->save_event(repo))->is_success());
  EXPECT_FALSE(known->holds_event(note.id));

  const auto before = known->generation();
  pn::Filter doomed;
  doomed.add_id(note.id);
  ASSERT_TRUE(rt.run(known->delete_events(doomed)).has_value());
  known->found(note, before);
  known->found(repo, before);
  EXPECT_FALSE(known->holds_event(note.id));
  EXPECT_FALSE(known->holds_address(30617, author, "r"));

  const auto now = known->generation();
  known->found(repo, now);
  EXPECT_TRUE(known->holds_address(30617, author, "r"));
}

}  // namespace
