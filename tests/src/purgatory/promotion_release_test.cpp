/*
 * Covers two ways in which held entries leave purgatory: an announcement whose promotion has
 * finished, and states superseded by stored ones that cannot be applied. The announcement test
 * works in memory alone. The state test runs on a real git repository with one commit, so whether
 * a state applies depends on an object that exists. Both check that neighbouring entries, under
 * another owner or identifier, stay.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/base/encoding.hpp"
#include "src/purgatory/purgatory.hpp"
#include "tests/src/purgatory/test_ids.hpp"

namespace vesk::purgatory {
namespace {

namespace pn = platform::nostr;
namespace fs = std::filesystem;

using namespace test_ids;

pn::Event event(char id_char, char author, pn::Timestamp created_at, pn::Kind kind, pn::Tags tags = {}) {
  pn::Event e;
  e.id = id(id_char);
  e.pubkey = key(author);
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  return e;
}

// Returns standard output without trailing line ends, so that a hash can be compared by its
// length. The exit status is dropped and a failed popen gives an empty string, so callers have to
// check the text itself.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A repository holding one commit; states naming it can be applied, states
// naming another object cannot.
class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-purgatory-" + platform::random_alnum(10));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // The identity is passed with -c so the commit does not depend on the user's git
    // configuration, and --allow-empty makes a commit without any file.
    run("git init -q '" + d + "' && git -C '" + d +
        "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m one");
    present_ = run("git -C '" + d + "' rev-parse HEAD");
    // Stops here if git failed; otherwise the applicable states would name no real object and the
    // cases would fail for a misleading reason.
    ASSERT_EQ(present_.size(), 40u);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pn::Event state(char id_char, char author, pn::Timestamp created_at, bool applicable) {
    const std::string oid = applicable ? present_ : std::string(40, '7');
    return event(id_char, author, created_at, 30618, {{"d", "repo"}, {"refs/heads/main", oid}});
  }

  fs::path dir_;
  std::string present_;
};

TEST(AnnouncementReleaseTest, ReleasesOnlyTheEventThatWasPromoted) {
  Purgatory p("/g");
  const auto promoted = event('a', '1', 100, 30617);
  p.finish_announcement_promotion(promoted, "repo");  // nothing held: nothing happens

  p.add_announcement(promoted, "repo", key('1'), "/g/x", {});
  // The same owner and identifier share one slot, so b takes the place of a. Finishing the
  // promotion of a must then leave b, which means the event id is compared and not just the
  // coordinate.
  p.add_announcement(event('b', '1', 200, 30617), "repo", key('1'), "/g/x", {});  // replaced meanwhile
  p.finish_announcement_promotion(promoted, "repo");
  ASSERT_TRUE(p.find_announcement(key('1'), "repo"));
  EXPECT_EQ(p.find_announcement(key('1'), "repo")->event.id, id('b'));

  p.add_announcement(promoted, "repo", key('2'), "/g/y", {});  // other owner, same event id
  // Adding a takes the slot back from b although a is older; if b had stayed, the next call would
  // release nothing for owner 1.
  p.add_announcement(promoted, "repo", key('1'), "/g/x", {});
  p.finish_announcement_promotion(promoted, "repo");
  EXPECT_FALSE(p.has_purgatory_announcement(key('1'), "repo"));
  EXPECT_TRUE(p.has_purgatory_announcement(key('2'), "repo"));
}

TEST_F(RepoFixture, SupersededStatesThatCannotBeAppliedAreDropped) {
  struct Held {
    char id, author;
    pn::Timestamp created_at;
    bool applicable;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::vector<Held> stored;
    std::size_t removed;
    std::vector<char> left;  // ids still held, in order
  };
  // A state goes only if its author has a newer stored one and its object is absent. At equal
  // times the smaller id ranks as newer: f at 200 loses to 5 at 200, while 2 at 200 stays. Authors
  // are judged apart: in the last case c at 50 outlives author 2's stored 10.
  const Case cases[] = {
      {"nothing stored", {{'b', '1', 100, false}}, {}, 0, {'b'}},
      {"older and missing objects", {{'b', '1', 100, false}, {'c', '1', 150, false}}, {{'5', '1', 200, true}}, 2, {}},
      {"older but applicable", {{'b', '1', 100, true}}, {{'5', '1', 200, true}}, 0, {'b'}},
      {"same time, greater id", {{'f', '1', 200, false}}, {{'5', '1', 200, true}}, 1, {}},
      {"same time, smaller id", {{'2', '1', 200, false}}, {{'5', '1', 200, true}}, 0, {'2'}},
      {"the stored event itself", {{'5', '1', 200, false}}, {{'5', '1', 200, true}}, 0, {'5'}},
      {"newer than stored", {{'b', '1', 300, false}}, {{'5', '1', 200, true}}, 0, {'b'}},
      {"author without stored state", {{'b', '2', 1, false}}, {{'5', '1', 900, true}}, 0, {'b'}},
      // The newest stored event per author decides: 300 beats 100.
      {"newest stored of several", {{'b', '1', 200, false}, {'c', '2', 50, false}},
       {{'4', '1', 100, true}, {'5', '1', 300, true}, {'6', '2', 10, true}}, 1, {'c'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Purgatory p("/g");
    for (const auto& h : c.held)
      p.add_state(state(h.id, h.author, h.created_at, h.applicable), "repo", key(h.author), EventSource::Direct);
    // This state is old and not applicable, so it would be removed too if the identifier were
    // ignored.
    p.add_state(state('9', '1', 1, false), "other", key('1'), EventSource::Direct);
    std::vector<pn::Event> stored;
    for (const auto& s : c.stored) stored.push_back(state(s.id, s.author, s.created_at, s.applicable));

    EXPECT_EQ(p.remove_unreconstructable_state_replacements("repo", stored, dir_), c.removed);
    std::vector<char> left;
    // The first hex digit is enough to tell the ids of a case apart.
    for (const auto& e : p.find_state("repo")) left.push_back(static_cast<char>(e.event.id.hex()[0]));
    EXPECT_EQ(left, c.left);
    // Removing the last state must also remove the identifier's key, not leave an empty list
    // behind.
    EXPECT_EQ(p.states().contains("repo"), !c.left.empty());
    EXPECT_EQ(p.find_state("other").size(), 1u);  // other identifiers untouched
  }
}

}  // namespace
}  // namespace vesk::purgatory
