/*
 * Checks what comes back when the newest version of a replaceable event is deleted: the version
 * captured before it was replaced is stored again, and the refs of the bare repository follow it.
 * accept() captures first and stores second, because storing the newer version removes the older
 * one from the main store. The other tests pin down which versions a capture takes, how coordinate
 * text is parsed, and which refs go with a removed state.
 */
#include <gtest/gtest.h>

#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::nostr::lifecycle::deletion::DeletionPolicy;
using vesk::nostr::lifecycle::deletion::ParsedCoordinate;
using vesk::testing::git;

class RollbackTest : public vesk::testing::DeletionFixture {
 protected:
  // Stored as the write policy stores an accepted version: the versions it
  // replaces are captured first.
  void accept(const Event& e) {
    rt.block_on(service->capture_superseded_replaceable_history(e));
    put(e);
  }
  // A failed query counts as 0, so a count above 0 also shows that the history could be read.
  std::size_t history_records() {
    pn::Filter filter;
    filter.add_kind(vesk::nostr::lifecycle::kHistoryMetadataKind);
    auto found = rt.block_on(history->database()->query(std::move(filter)));
    return found ? found->size() : 0;
  }
};

TEST_F(RollbackTest, DeletedActiveStateFallsBackToItsPredecessorAndRefsFollow) {
  const auto commits = make_view(alice, "repo", {"one", "two"});
  accept(announcement(alice, "repo"));
  const auto first = state(alice, "repo", commits[0], 100);
  const auto second = state(alice, "repo", commits[1], 200);
  accept(first);
  accept(second);
  EXPECT_FALSE(stored(first));  // replaced in the main database, kept in history
  // Only the third accept() found something to capture: the announcement and the first state had
  // no earlier version.
  EXPECT_EQ(history_records(), 1u);

  EXPECT_EQ(handle(sign(alice, 5, {{"e", second.id.hex()}}, 300)), "accept");
  EXPECT_FALSE(stored(second));
  EXPECT_TRUE(stored(first));
  // The deleted state named commits[1]; main now stands where the restored state puts it.
  EXPECT_EQ(git(view_path(alice, "repo"), {"rev-parse", "refs/heads/main"}), commits[0]);
  EXPECT_EQ(records_for(second).size(), 1u);
}

TEST_F(RollbackTest, DeletedActiveAnnouncementFallsBackToItsPredecessor) {
  const auto first = announcement(alice, "repo", 100);
  const auto second = announcement(alice, "repo", 200);
  accept(first);
  accept(second);
  EXPECT_EQ(handle(sign(alice, 5, {{"e", second.id.hex()}}, 300)), "accept");
  EXPECT_TRUE(stored(first));
  EXPECT_FALSE(stored(second));
}

TEST_F(RollbackTest, CaptureKeepsOnlyTheVersionsTheNewEventReplaces) {
  // Two versions of one time: the smaller id is the one the rules keep.
  auto small = state(alice, "repo", std::string(40, 'a'), 100);
  auto large = state(alice, "repo", std::string(40, 'b'), 100);
  // Which id is smaller depends on the signing key, so the swap fixes the roles for every run.
  if (large.id < small.id) std::swap(small, large);
  put(small);
  rt.block_on(service->capture_superseded_replaceable_history(large));
  // At equal times `large` loses to the stored `small`, so nothing is replaced and nothing
  // captured.
  EXPECT_EQ(history_records(), 0u);
  pn::Filter by_id;
  by_id.add_id(small.id);
  // With `small` still stored, `large` would lose the tie again, so it is taken out by hand first.
  ASSERT_TRUE(rt.block_on(store->delete_events(std::move(by_id))));
  put(large);
  rt.block_on(service->capture_superseded_replaceable_history(small));
  EXPECT_EQ(history_records(), 1u);
  // Other kinds, and an announcement without `d`, are never captured.
  put(sign(alice, 30000, {{"d", "x"}}, 100));
  rt.block_on(service->capture_superseded_replaceable_history(sign(alice, 30000, {{"d", "x"}}, 200)));
  put(sign(alice, 30617, {}, 100));
  rt.block_on(service->capture_superseded_replaceable_history(sign(alice, 30617, {}, 200)));
  EXPECT_EQ(history_records(), 1u);
}

TEST(CoordinateParsing, Table) {
  const auto key = pn::Keys::generate().public_key();
  const auto hex = key.hex();
  struct Case {
    std::string text;
    std::optional<ParsedCoordinate> parsed;
  };
  // Only the first two colons separate: `a:b` stays whole as the identifier, and an empty
  // identifier is valid, but its colon must be there. The kind has to fit 16 bits, so 70000 is
  // refused, and a key two hex digits short does not parse.
  const std::vector<Case> cases{
      {"30617:" + hex + ":", ParsedCoordinate{30617, key, ""}},
      {"30617:" + hex + ":a:b", ParsedCoordinate{30617, key, "a:b"}},
      {"+30618:" + hex + ":repo", ParsedCoordinate{30618, key, "repo"}},
      {"70000:" + hex + ":repo", std::nullopt},
      {"30617:" + hex, std::nullopt},
      {"-1:" + hex + ":x", std::nullopt},
      {"30617:" + hex.substr(2) + ":x", std::nullopt},
      {":" + hex + ":x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DeletionPolicy::parse_coordinate(c.text), c.parsed) << c.text;

  pn::Event request;
  request.pubkey = key;
  const auto other = pn::Keys::generate().public_key().hex();
  request.tags = {{"a", "30618:" + hex + ":one"}, {"a", "30617:" + hex + ":two"}, {"a", "30618:" + other + ":three"},
                  {"a", "30618:zz:four"},        {"a"},                          {"a", "30618:" + hex + ":one"}};
  // Only the first and last tags count, and both give `one`. The others fail by kind, by author,
  // by an unreadable key and by having no value.
  EXPECT_EQ(DeletionPolicy::state_a_tag_identifiers_for_author(request), (std::set<std::string>{"one"}));
  // Here nothing is parsed or merged: of six tags just the one without a value drops out.
  EXPECT_EQ(DeletionPolicy::a_tag_coordinates(request).size(), 5u);
}

TEST_F(RollbackTest, RefsOfARemovedHeldStateStayWhereARemainingStateNamesThemAtTheSameCommit) {
  const auto commits = make_view(alice, "repo", {"one", "two"});
  const auto view = view_path(alice, "repo");
  git(view, {"update-ref", "refs/heads/other", commits[0]});
  git(view, {"update-ref", "refs/tags/v1", commits[0]});
  git(view, {"update-ref", "refs/tags/v2", commits[1]});
  // What remains names main at its commit, and v2 at another commit.
  put(sign(alice, 30618, {{"d", "repo"}, {"refs/heads/main", commits[1]}, {"refs/tags/v2", commits[0]}}, 100));
  const auto removed = sign(alice, 30618,
                            {{"d", "repo"},
                             {"refs/heads/main", commits[1]},
                             {"refs/heads/other", commits[0]},
                             {"refs/tags/v1", commits[0]},
                             {"refs/tags/v2", commits[1]}},
                            200);
  rt.block_on(service->policy().clear_refs_of_removed_states(view, "repo", {removed}));
  // main stays because the remaining state names it at the same commit. v2 goes although it is
  // named too, since the remaining state wants commits[0] and the ref stood at commits[1]; `other`
  // and v1 are named by nothing that remains.
  EXPECT_EQ(git(view, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
}

}  // namespace
