/*
 * Tests how a repository-state event of kind 30618 is compared with the refs a repository would
 * hold once a set of pushed updates lands. The state helper builds the events, and the tests feed
 * them to ref extraction, to the satisfaction check with its textual diagnosis, and to the object
 * check against a path on disk. Check and diagnosis have to agree: the text is absent exactly when
 * the state is satisfied.
 */
#include "src/purgatory/helpers.hpp"

#include <gtest/gtest.h>

namespace vesk::purgatory::helpers {
namespace {

namespace pn = platform::nostr;

const std::string A = std::string(40, 'a'), B = std::string(40, 'b'), C = std::string(40, 'c');

// The d and HEAD tags precede the given refs in each event, so the expected results also show that
// neither counts as a branch or tag.
pn::Event state(std::vector<pn::Tag> refs) {
  pn::Event e;
  e.kind = 30618;
  e.tags = {{"d", "repo"}, {"HEAD", "ref: refs/heads/main"}};
  for (auto& t : refs) e.tags.push_back(std::move(t));
  return e;
}

// The value-less lonely tag, the peeled ^{} entry and the refs/nostr entry are dropped. The
// repeated main stays in tag order, because extraction leaves duplicates for the comparison to
// settle.
TEST(StateMatchingTest, ExtractsBranchesAndTagsOnly) {
  auto s = state({{"refs/heads/main", A}, {"refs/tags/v1", B}, {"refs/tags/v1^{}", C}, {"refs/nostr/x", C},
                  {"refs/heads/lonely"}, {"refs/heads/main", C}});
  EXPECT_EQ(extract_refs_from_state(s),
            (std::vector<RefPair>{{"refs/heads/main", A}, {"refs/tags/v1", B}, {"refs/heads/main", C}}));
}

TEST(StateMatchingTest, SatisfactionAndDiagnosis) {
  struct Case {
    const char* name;
    pn::Event st;
    std::vector<RefUpdate> updates;
    CurrentRefs current;
    std::optional<std::string> diagnosis;  // nothing: satisfied
  };
  const std::string zero(kZeroOid);
  // Updates are applied to the current refs before comparing. Deleting old (A to zero) and
  // creating new (zero to B) leaves just new at B, which is what that state declares. Ids are cut
  // to eight characters in the diagnosis.
  const Case cases[] = {
      {"empty state, empty repository", state({}), {}, {{"HEAD", A}, {"refs/quorl/x", A}}, std::nullopt},
      {"empty state, branch left", state({}), {}, {{"refs/heads/main", A}},
       "refs/heads/main would exist at aaaaaaaa but state doesn't declare it"},
      {"delete one branch, create another", state({{"refs/heads/new", B}}),
       {{A, zero, "refs/heads/old"}, {zero, B, "refs/heads/new"}}, {{"refs/heads/old", A}}, std::nullopt},
      {"64-zero id is not a deletion", state({}), {{A, std::string(64, '0'), "refs/heads/old"}},
       {{"refs/heads/old", A}}, "refs/heads/old would exist at 00000000 but state doesn't declare it"},
      {"declared tag missing", state({{"refs/tags/v1", B}}), {}, {}, "refs/tags/v1 missing (state declares bbbbbbbb)"},
      {"wrong commit, short values shown whole", state({{"refs/heads/main", "abc"}}), {{A, "12", "refs/heads/main"}},
       {{"refs/heads/main", A}}, "refs/heads/main would be at 12 but state declares abc"},
      {"mismatches before extras", state({{"refs/heads/a", A}}), {}, {{"refs/heads/a", B}, {"refs/heads/z", C}},
       "refs/heads/a would be at bbbbbbbb but state declares aaaaaaaa; "
       "refs/heads/z would exist at cccccccc but state doesn't declare it"},
      {"last duplicate wins, peeled ignored", state({{"refs/heads/m", A}, {"refs/heads/m", B}, {"refs/tags/t^{}", C}}),
       {}, {{"refs/heads/m", B}}, std::nullopt},
      {"refs/nostr pushes change nothing", state({{"refs/heads/m", A}}), {{zero, B, "refs/nostr/" + std::string(64, 'e')}},
       {{"refs/heads/m", A}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_satisfy_state(c.st, c.updates, c.current), !c.diagnosis) << c.name;
    EXPECT_EQ(diagnose_state_mismatch(c.st, c.updates, c.current), c.diagnosis) << c.name;
  }
}

TEST(StateMatchingTest, CanApplyStateSkipsSymbolicValuesAndNeedsObjects) {
  // A missing repository has no objects; only "ref: " values and empty
  // states need none.
  const std::filesystem::path nowhere = "/nonexistent/repo.git";
  EXPECT_TRUE(can_apply_state(state({}), nowhere));
  // Neither ref names an object to look up: one value is symbolic and the other ref is peeled, so
  // even an absent repository passes.
  EXPECT_TRUE(can_apply_state(state({{"refs/heads/x", "ref: refs/heads/main"}, {"refs/tags/v^{}", A}}), nowhere));
  EXPECT_FALSE(can_apply_state(state({{"refs/heads/main", A}}), nowhere));
}

}  // namespace
}  // namespace vesk::purgatory::helpers
