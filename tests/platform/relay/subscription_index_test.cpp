#include "platform/relay/subscription_index.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"

namespace pr = platform::relay;
namespace pn = platform::nostr;

namespace {

pn::Event make(const pn::Keys& keys, pn::Kind kind, pn::Tags tags = {}, pn::Timestamp t = 1000) {
  return *pn::EventBuilder(kind, "x").tags(std::move(tags)).created_at(t).sign(keys);
}

std::shared_ptr<pr::LiveSubscription> sub(std::uint64_t session, std::string id, std::vector<pn::Filter> filters) {
  auto s = std::make_shared<pr::LiveSubscription>();
  s->session = session;
  s->id = std::move(id);
  s->filters = std::move(filters);
  return s;
}

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<pr::LiveSubscription>>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s->id);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The index must give exactly what testing every filter would give: each
// filter shape is filed under a different key, so one case per shape.
TEST(SubscriptionIndex, MatchesLikeTestingEveryFilter) {
  auto alice = pn::Keys::generate();
  auto bob = pn::Keys::generate();
  const std::string repo = "30617:" + alice.public_key().hex() + ":repo";
  const pn::Event note = make(alice, 1, {{"a", repo}, {"p", bob.public_key().hex()}, {"t", "x", "extra"}});
  const pn::Event other = make(bob, 7, {{"e", note.id.hex()}});

  std::vector<std::pair<std::string, pn::Filter>> cases = {
      {"by-id", pn::Filter().add_id(note.id)},
      {"by-author", pn::Filter().add_author(alice.public_key())},
      {"by-author-and-wrong-kind", pn::Filter().add_author(alice.public_key()).add_kind(2)},
      {"by-tag-a", pn::Filter().add_tag('a', repo)},
      {"by-tag-p-and-kind", pn::Filter().add_tag('p', bob.public_key().hex()).add_kind(1)},
      {"by-tag-e", pn::Filter().add_tag('e', note.id.hex())},
      {"by-kind", pn::Filter().add_kind(1)},
      {"by-kind-7", pn::Filter().add_kind(7)},
      {"everything", pn::Filter()},
      {"since-after", pn::Filter().with_since(2000)},
      {"empty-tag-set", [] { pn::Filter f; f.tags['t']; return f; }()},
      {"two-tag-letters", pn::Filter().add_tag('a', repo).add_tag('t', "y")},
  };
  pr::SubscriptionIndex index;
  for (const auto& [name, f] : cases) index.add(sub(1, name, {f}));

  for (const pn::Event* e : {&note, &other}) {
    std::vector<std::string> expected;
    for (const auto& [name, f] : cases)
      if (f.match(*e)) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids_of(index.matching(*e)), expected) << "event kind " << e->kind;
  }
}

TEST(SubscriptionIndex, ASubscriptionMatchingThroughSeveralKeysComesOnce) {
  auto alice = pn::Keys::generate();
  pn::Event e = make(alice, 1, {{"t", "a"}, {"t", "b"}});
  pr::SubscriptionIndex index;
  index.add(sub(1, "s", {pn::Filter().add_tag('t', "a").add_tag('t', "b"), pn::Filter().add_kind(1)}));
  EXPECT_EQ(index.matching(e).size(), 1u);
}

TEST(SubscriptionIndex, ReplacingAndRemovingKeepsTheIndexConsistent) {
  auto alice = pn::Keys::generate();
  pn::Event e = make(alice, 1);
  pr::SubscriptionIndex index;
  index.add(sub(1, "s", {pn::Filter().add_kind(1)}));
  index.add(sub(1, "t", {pn::Filter().add_author(alice.public_key())}));
  index.add(sub(2, "s", {pn::Filter().add_kind(1)}));
  EXPECT_EQ(index.count(1), 2u);

  // Same id on the same session replaces: the old filter no longer matches.
  index.add(sub(1, "s", {pn::Filter().add_kind(2)}));
  EXPECT_EQ(index.count(1), 2u);
  EXPECT_EQ(index.matching(e).size(), 2u);  // 1/t and 2/s

  EXPECT_TRUE(index.remove(1, "t"));
  EXPECT_FALSE(index.remove(1, "t"));
  EXPECT_EQ(index.matching(e).size(), 1u);

  index.remove_session(2);
  EXPECT_TRUE(index.matching(e).empty());
  EXPECT_EQ(index.count(2), 0u);
  EXPECT_EQ(index.size(), 1u);
}
