/*
 * Runs repository-data lookups against an in-memory event store and checks which announcements and
 * states come back. ListStore passes a fixed list of events through the caller's filter, or fails
 * with a preset error, so no database is involved. The first test covers the lookup that reads the
 * store alone; the second sets it beside the lookup that also merges announcements held in a
 * Purgatory. The lookups are coroutines, and a runtime's block_on drives each one to its result.
 */
#include "src/authorization/fetch.hpp"
#include "src/authorization/fetch_with_purgatory.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"

using namespace vesk::git::authorization;
namespace pn = platform::nostr;
namespace asio = boost::asio;

namespace {

// Answers query() with the events that match the filter, or with an error.
class ListStore final : public corvex::Corvex {
 public:
  std::vector<pn::Event> events;
  // When set, query() returns this error before it looks at events. The other overrides ignore it.
  std::optional<corvex::Error> failure;

  std::string fmt() const override { return "ListStore"; }
  std::string_view backend() const override { return "in-memory"; }
  corvex::FeatureFlags features() const override { return {}; }
  asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const pn::Event&) override {
    co_return corvex::SaveEventStatus::success();
  }
  asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(const pn::EventId&) override {
    co_return corvex::DatabaseEventStatus::Absent;
  }
  asio::awaitable<corvex::Result<std::optional<pn::Event>>> event_by_id(const pn::EventId&) override {
    co_return std::optional<pn::Event>{};
  }
  asio::awaitable<corvex::Result<std::size_t>> count(pn::Filter) override { co_return std::size_t{0}; }
  // Matching is left to the filter the caller built, so a lookup that asks for the wrong kind or
  // tag gets the wrong events here too.
  asio::awaitable<corvex::Result<corvex::Events>> query(pn::Filter f) override {
    if (failure) co_return corvex::fail(*failure);
    corvex::Events out;
    for (const auto& e : events)
      if (f.match(e)) out.push_back(e);
    co_return out;
  }
  asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(pn::Filter) override {
    co_return std::vector<corvex::NegentropyItem>{};
  }
  asio::awaitable<corvex::Result<void>> delete_events(pn::Filter) override { co_return corvex::Result<void>{}; }
  asio::awaitable<corvex::Result<void>> wipe() override { co_return corvex::Result<void>{}; }
};

pn::Event ev(pn::Kind kind, pn::Tags tags) {
  pn::Event e;
  e.kind = kind;
  // A new key for each call gives every event its own author, so no two announcements count as
  // versions of the same one.
  e.pubkey = pn::Keys::generate().public_key();
  e.tags = std::move(tags);
  // Computed last, because a Nostr event id is a hash over the other fields and would not match if
  // one of them changed afterwards.
  e.id = e.compute_id();
  return e;
}

}  // namespace

TEST(FetchRepositoryData, SplitsByKindAndKeepsOnlyTheIdentifier) {
  ListStore store;
  // Five events go in and two come out: the first becomes the announcement and the second the
  // state. The third does carry a d tag with "repo", so a match on just any d tag is not enough to
  // keep it. The last one has the right tag but the wrong kind.
  store.events = {
      ev(30617, {{"d", "repo"}}),
      ev(30618, {{"d", "repo"}, {"refs/heads/main", std::string(40, 'a')}}),
      ev(30617, {{"d", "other"}, {"d", "repo"}}),  // first d tag names another repository
      ev(30617, {{"d", "repo"}, {"clone", "a"}, {"clone", "b"}}),  // no longer parses
      ev(1, {{"d", "repo"}}),
  };
  platform::async::Runtime rt(1);
  auto data = rt.block_on(fetch_repository_data_excluding_purgatory(store, "repo"));
  // ASSERT ends the test here on failure; the lines below dereference data.
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->announcements.size(), 1u);
  ASSERT_EQ(data->states.size(), 1u);
  EXPECT_EQ(data->states[0].branches.size(), 1u);

  // The store's message comes back behind a fixed prefix, and the error's kind does not show in
  // the text.
  store.failure = corvex::Error(corvex::ErrorKind::Storage, "disk on fire");
  platform::async::Runtime rt2(1);
  auto failed = rt2.block_on(fetch_repository_data_excluding_purgatory(store, "repo"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Database query failed: disk on fire");
}

namespace {

// The id is one hex digit repeated 64 times instead of a computed hash, so a case can choose which
// of two events with equal created_at has the lower id. The digit must be valid hex, as the parse
// result is dereferenced unchecked.
pn::Event announcement_with(const pn::PublicKey& author, pn::Timestamp created_at, char id) {
  pn::Event e;
  e.kind = 30617;
  e.pubkey = author;
  e.created_at = created_at;
  e.tags = {{"d", "repo"}};
  e.id = *pn::EventId::from_hex(std::string(64, id));
  return e;
}

}  // namespace

// Each case stores one announcement by owner with time 10 and id c…c, and holds one more. For the
// same author and identifier the later time wins, and at equal times the lower id: a…a beats c…c,
// e…e does not.
TEST(FetchRepositoryData, HeldAnnouncementsMergeByCoordinate) {
  const auto owner = pn::Keys::generate().public_key(), other = pn::Keys::generate().public_key();
  struct Case {
    const char* name;
    pn::Event held;
    char want_owner_id;  // the id of owner's announcement in the result
    std::size_t want_count;
  };
  const Case cases[] = {
      {"same time, lower id replaces the stored one", announcement_with(owner, 10, 'a'), 'a', 1},
      {"same time, higher id is dropped", announcement_with(owner, 10, 'e'), 'c', 1},
      {"identical copy changes nothing", announcement_with(owner, 10, 'c'), 'c', 1},
      {"older held announcement is dropped", announcement_with(owner, 9, 'a'), 'c', 1},
      {"newer held announcement replaces", announcement_with(owner, 11, 'f'), 'f', 1},
      {"another author's is appended", announcement_with(other, 5, 'b'), 'c', 2},
  };
  for (const auto& c : cases) {
    ListStore store;
    store.events = {announcement_with(owner, 10, 'c')};
    vesk::purgatory::Purgatory purgatory("/nonexistent");
    purgatory.hold_announcement({c.held, "repo", c.held.pubkey});
    platform::async::Runtime rt(1);
    auto data = rt.block_on(fetch_repository_data_with_purgatory(store, purgatory, "repo"));
    ASSERT_TRUE(data) << c.name << ": " << data.error();
    ASSERT_EQ(data->announcements.size(), c.want_count) << c.name;
    // Index 0 is owner's announcement in every case: a replacement takes the stored one's place,
    // and another author's is added after it.
    EXPECT_EQ(data->announcements[0].event.id.hex(), std::string(64, c.want_owner_id)) << c.name;

    // The variant without purgatory never sees the held one.
    auto stored_only = rt.block_on(fetch_repository_data_excluding_purgatory(store, "repo"));
    ASSERT_TRUE(stored_only);
    ASSERT_EQ(stored_only->announcements.size(), 1u);
    EXPECT_EQ(stored_only->announcements[0].event.id.hex(), std::string(64, 'c')) << c.name;
  }

  // A failed query fails the whole lookup, although a held announcement is there to return. The
  // caller gets the error and not a partial answer.
  ListStore failing;
  failing.failure = corvex::Error(corvex::ErrorKind::Storage, "disk on fire");
  vesk::purgatory::Purgatory purgatory("/nonexistent");
  purgatory.hold_announcement({announcement_with(owner, 10, 'a'), "repo", owner});
  platform::async::Runtime rt(1);
  auto failed = rt.block_on(fetch_repository_data_with_purgatory(failing, purgatory, "repo"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Database query failed: disk on fire");
}
