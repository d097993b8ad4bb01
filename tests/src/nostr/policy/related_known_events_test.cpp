// The related-event rule over a store that remembers what it holds: once
// the event a reply names has left the store, or was refused when sent
// again, the reply is judged as an orphan, from memory and from the store.
// A replaceable or addressable version, which a newer one takes out, admits
// a reply ahead of a session's earlier saves by its id only when none of
// them may take it out; its address always does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "corvex/known_events.hpp"
#include "src/nostr/policy/related_event_policy.hpp"
#include "store_support/backends.hpp"

namespace {

using namespace store_test;
namespace pr = platform::relay;
using vesk::nostr::policy::RelatedEventPolicy;

bool accepted(const pr::PolicyResult& r) { return std::holds_alternative<pr::PolicyAccept>(r); }

class RelatedKnownEventsTest : public ::testing::Test {
 public:  // the cases below reach it through a reference
  void SetUp() override {
    known = std::make_shared<corvex::KnownEvents>(open_store(rt, Backend::Lmdb, dir));
    policy.emplace(known);
  }
  corvex::SaveEventStatus save(const pn::Event& e) {
    auto saved = rt.run(known->save_event(e));
    EXPECT_TRUE(saved.has_value());
    return saved ? *saved : corvex::SaveEventStatus::rejected(corvex::RejectedReason::Other);
  }
  void save_in_one_run(const pn::Event& a, const pn::Event& b) {
    auto statuses = rt.run(known->save_events(
        {std::make_shared<const pn::Event>(a), std::make_shared<const pn::Event>(b)}));
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& s : statuses) EXPECT_TRUE(s && s->is_success());
  }
  pr::PolicyResult judge(const pn::Event& e) { return rt.run(policy->handle(e, "Event")); }

  Runner rt{2};
  TempDir dir;
  std::shared_ptr<corvex::KnownEvents> known;
  std::optional<RelatedEventPolicy> policy;
};

TEST_F(RelatedKnownEventsTest, RepliesToAnEventThatLeftTheStoreAreOrphans) {
  struct Case {
    std::string name;
    // Makes the comment (by `author`) leave the store; returns the
    // rejection the store then gives the comment sent again.
    std::function<corvex::RejectedReason(RelatedKnownEventsTest&, const pn::Event& comment, std::uint8_t author)>
        leave;
  };
  const std::vector<Case> cases = {
      {"deletion request by its author",
       [](RelatedKnownEventsTest& t, const pn::Event& c, std::uint8_t author) {
         EXPECT_TRUE(t.save(make_event(0xD0 + author, author, 300, 5, {{"e", c.id.hex()}})).is_success());
         return corvex::RejectedReason::Deleted;
       }},
      {"deletion request in a run of saves",
       [](RelatedKnownEventsTest& t, const pn::Event& c, std::uint8_t author) {
         t.save_in_one_run(make_event(0xC0 + author, 0x99, 300, 1111),
                           make_event(0xD0 + author, author, 300, 5, {{"e", c.id.hex()}}));
         return corvex::RejectedReason::Deleted;
       }},
      {"request to vanish by its author",
       [](RelatedKnownEventsTest& t, const pn::Event&, std::uint8_t author) {
         EXPECT_TRUE(t.save(make_event(0xD0 + author, author, 300, 62, {{"relay", "ALL_RELAYS"}})).is_success());
         return corvex::RejectedReason::Vanished;
       }},
      {"request to vanish in a run of saves",
       [](RelatedKnownEventsTest& t, const pn::Event&, std::uint8_t author) {
         t.save_in_one_run(make_event(0xC0 + author, 0x99, 300, 1111),
                           make_event(0xD0 + author, author, 300, 62, {{"relay", "ALL_RELAYS"}}));
         return corvex::RejectedReason::Vanished;
       }},
      {"removed by the lifecycle (a delete by filter)",
       [](RelatedKnownEventsTest& t, const pn::Event& c, std::uint8_t) {
         pn::Filter by_id;
         by_id.add_id(c.id);
         EXPECT_TRUE(t.rt.run(t.known->delete_events(by_id)).has_value());
         return corvex::RejectedReason::Duplicate;  // nothing recorded: it may come back
       }},
  };
  std::uint8_t author = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++author;
    const auto comment = make_event(author, author, 100, 1111);
    const auto reply = make_event(0x80 + author, 0x42, 200, 1, {{"e", comment.id.hex()}, {"p", key_of(author).hex()}});
    ASSERT_TRUE(save(comment).is_success());
    // Known from memory while the comment is stored.
    EXPECT_TRUE(policy->references_known(reply, "Event"));
    EXPECT_TRUE(accepted(judge(reply)));

    const auto again = c.leave(*this, comment, author);
    EXPECT_FALSE(policy->references_known(reply, "Event"));
    EXPECT_FALSE(accepted(judge(reply)));
    EXPECT_FALSE(rt.run(policy->references_stored(reply, "Event", {})));

    // Sent again: a refusal is not remembered as stored; a comment the store
    // takes back is known again.
    const auto status = save(comment);
    if (again == corvex::RejectedReason::Duplicate) {
      EXPECT_TRUE(status.is_success());
      EXPECT_TRUE(policy->references_known(reply, "Event"));
    } else {
      EXPECT_EQ(status.rejected_reason(), again);
      EXPECT_FALSE(policy->references_known(reply, "Event"));
      EXPECT_FALSE(accepted(judge(reply)));
    }
  }
}

TEST_F(RelatedKnownEventsTest, AVersionAdmitsAheadByItsIdUnlessAnEarlierEventMayTakeItOut) {
  struct Case {
    std::string name;
    std::uint16_t kind;
    pn::Tags tags;  // a `d` tag: addressable, referenced by address too
  };
  const std::vector<Case> cases = {
      {"replaceable (a list)", 10317, {}},
      {"addressable (a state)", 30618, {{"d", "repo"}}},
  };
  auto stored_ahead = [&](const pn::Event& e, const std::vector<pn::Event>& earlier) {
    pr::PendingSaves pending;
    for (const auto& p : earlier) pending.add(p);
    return rt.run(policy->references_stored(e, "Event", pending));
  };
  std::uint8_t n = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t author = ++n;
    const std::uint8_t other = 0x20 + author;
    const auto older = make_event(author, author, 100, c.kind, c.tags);
    const auto newer = make_event(0x40 + author, author, 200, c.kind, c.tags);
    const auto by_id = make_event(0x80 + author, 0x42, 300, 1111, {{"E", older.id.hex()}});
    ASSERT_TRUE(save(older).is_success());
    // Not kept in memory: read from the store.
    EXPECT_FALSE(policy->references_known(by_id, "Event"));
    EXPECT_TRUE(stored_ahead(by_id, {}));
    // What others send, or other addresses of its author, take nothing out.
    pn::Tags other_d = c.tags.empty() ? pn::Tags{} : pn::Tags{{"d", "other"}};
    EXPECT_TRUE(stored_ahead(by_id, {make_event(0x50 + author, other, 200, c.kind, c.tags),
                                     make_event(0x58 + author, other, 200, 5, {{"e", older.id.hex()}}),
                                     make_event(0x5c + author, other, 200, 62)}));
    if (!c.tags.empty()) EXPECT_TRUE(stored_ahead(by_id, {make_event(0x60 + author, author, 200, c.kind, other_d)}));
    // A newer version at its address, a deletion or vanish request of its
    // author, not stored yet: judged in order.
    EXPECT_FALSE(stored_ahead(by_id, {newer}));
    EXPECT_FALSE(stored_ahead(by_id, {make_event(0x68 + author, author, 200, 5, {{"e", older.id.hex()}})}));
    EXPECT_FALSE(stored_ahead(by_id, {make_event(0x6c + author, author, 200, 62)}));
    EXPECT_TRUE(accepted(judge(by_id)));
    ASSERT_TRUE(save(newer).is_success());
    EXPECT_FALSE(accepted(judge(by_id)));
    EXPECT_FALSE(stored_ahead(by_id, {}));
    if (c.tags.empty()) continue;
    const std::string address = std::to_string(c.kind) + ":" + key_of(author).hex() + ":repo";
    const auto by_address = make_event(0xA0 + author, 0x42, 300, 1111, {{"A", address}});
    EXPECT_TRUE(policy->references_known(by_address, "Event"));
    EXPECT_TRUE(stored_ahead(by_address, {newer}));
    // Its author's request may take the address out too.
    EXPECT_FALSE(stored_ahead(by_address, {make_event(0x70 + author, author, 400, 5, {{"a", address}})}));
    EXPECT_TRUE(accepted(judge(by_address)));
  }
}

}  // namespace
