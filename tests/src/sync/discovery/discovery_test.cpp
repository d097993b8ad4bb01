#include "src/sync/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"

namespace d = vesk::sync::discovery;
namespace pn = platform::nostr;
using d::RelayEntry;
using d::RelayMarker;

namespace {

const pn::Keys& alice() {
  static const auto k = pn::Keys::generate();
  return k;
}

pn::Event make(pn::Kind kind, pn::Tags tags, pn::Timestamp at = 1000, const pn::Keys& keys = alice(),
               std::string content = "") {
  return *pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).created_at(at).sign(keys);
}

pn::Tag r(std::string url, std::optional<std::string> marker = std::nullopt) {
  pn::Tag t{"r", std::move(url)};
  if (marker) t.push_back(*marker);
  return t;
}

}  // namespace

TEST(Discovery, RelayEntriesMergeMarkersAndSkipBadTags) {
  struct Case {
    const char* name;
    pn::Tags tags;
    std::vector<RelayEntry> entries;
  } cases[] = {
      {"read then write", {r("wss://a.example", "read"), r("wss://A.example/", "write")}, {{"wss://a.example", {}}}},
      {"read then unmarked", {r("wss://a.example", "read"), r("wss://a.example")}, {{"wss://a.example", {}}}},
      {"read twice", {r("wss://a.example", "read"), r("wss://a.example", "read")},
       {{"wss://a.example", RelayMarker::Read}}},
      {"bad tags",
       {r("wss://a.example", "READ"), {"r"}, {"relay", "wss://b.example"}, r("https://c.example"),
        r("wss://d.example/alpha"), r("wss://e.example", "write")},
       {{"wss://e.example", RelayMarker::Write}}},
      {"paths keep their form", {r("wss://a.example/x/"), r("wss://b.example/x")},
       {{"wss://a.example/x/", {}}, {"wss://b.example/x", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d::canonical_relay_entries(make(10002, c.tags), {}), c.entries);
  }
  EXPECT_TRUE(d::canonical_relay_entries(make(3, {r("wss://a.example")}), {}).empty());
}

TEST(Discovery, SelectionsTakeAtMostFour) {
  using Set = d::RelayKeySet;
  pn::Tags six_write, two_write_five_read;
  for (int i = 0; i < 6; ++i) six_write.push_back(r("wss://w" + std::to_string(i) + ".example", "write"));
  for (int i = 0; i < 2; ++i) two_write_five_read.push_back(r("wss://w" + std::to_string(i) + ".example", "write"));
  for (int i = 0; i < 5; ++i) two_write_five_read.push_back(r("wss://r" + std::to_string(i) + ".example", "read"));
  auto six = make(10002, six_write);
  const Set first_four{"wss://w0.example", "wss://w1.example", "wss://w2.example", "wss://w3.example"};
  EXPECT_EQ(d::outbox_relays(six, {}), first_four);
  EXPECT_EQ(d::mailbox_relays(six, {}), first_four);
  EXPECT_TRUE(d::inbox_relays(six, {}).empty());
  auto mixed = make(10002, two_write_five_read);
  EXPECT_EQ(d::mailbox_relays(mixed, {}), (Set{"wss://w0.example", "wss://w1.example", "wss://r0.example", "wss://r1.example"}));
  EXPECT_EQ(d::inbox_relays(mixed, {}),
            (Set{"wss://r0.example", "wss://r1.example", "wss://r2.example", "wss://r3.example"}));
  auto both = make(10002, {r("wss://a.example", "read"), r("wss://a.example", "write")});
  EXPECT_EQ(d::inbox_relays(both, {}), Set{"wss://a.example"});
  EXPECT_EQ(d::outbox_relays(both, {}), Set{"wss://a.example"});
  EXPECT_TRUE(d::mailbox_relays(make(10002, {r("ws://127.0.0.1")}), {}).empty());
}

TEST(Discovery, NewestEventsPerAuthor) {
  auto bob = pn::Keys::generate();
  auto a1 = make(10002, {}, 1000, alice(), "one"), a2 = make(10002, {}, 1000, alice(), "two");
  auto a_old = make(10002, {}, 999, alice()), a_meta = make(0, {}, 5, alice());
  auto b_list = make(10002, {}, 7, bob), b_meta = make(0, {}, 8, bob), other = make(1, {}, 2000, bob);
  const auto& smaller = a1.id < a2.id ? a1 : a2;
  d::AuthorSet both{alice().public_key(), bob.public_key()};
  for (const auto& order : {std::vector<pn::Event>{a1, a2, a_old}, std::vector<pn::Event>{a_old, a2, a1}}) {
    auto lists = d::latest_relay_lists(order, d::AuthorSet{alice().public_key()});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists.at(alice().public_key()).id, smaller.id);
  }
  EXPECT_TRUE(d::latest_relay_lists(std::vector<pn::Event>{a1}, d::AuthorSet{}).empty());
  EXPECT_TRUE(d::latest_relay_lists(std::vector<pn::Event>{b_list}, d::AuthorSet{alice().public_key()}).empty());

  auto identity = d::latest_identity_events(std::vector<pn::Event>{b_list, a1, other, b_meta, a_meta}, both);
  ASSERT_EQ(identity.size(), 4u);
  const bool alice_first = alice().public_key() < bob.public_key();
  std::vector<pn::EventId> expected = alice_first ? std::vector<pn::EventId>{a_meta.id, a1.id, b_meta.id, b_list.id}
                                                  : std::vector<pn::EventId>{b_meta.id, b_list.id, a_meta.id, a1.id};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(identity[i].id, expected[i]) << i;
}

TEST(Discovery, RepositoriesGoToAuthorsAndListedMaintainers) {
  auto x = pn::Keys::generate();
  const auto author = alice().public_key();
  auto ann = make(30617, {{"d", "repo"}, {"maintainers", author.hex(), x.public_key().hex(), x.public_key().hex(), "not-a-key"}});
  auto held = make(30617, {{"d", "held"}});
  auto unknown = make(30617, {{"d", "unknown"}});
  auto broken = make(30617, {{"d", "broken"}, {"clone", "a"}, {"clone", "b"}, {"maintainers", x.public_key().hex()}});
  auto no_d = make(30617, {{"d"}});
  const std::string pk = author.hex();
  vesk::sync::RepoSyncIndex index;
  index["30617:" + pk + ":repo"] = {};
  index["30617:" + pk + ":held"].purgatory_only = true;
  index["30617:" + pk + ":broken"] = {};
  auto got = d::accepted_repository_author_repositories({ann, held, unknown, broken, no_d}, index);
  EXPECT_EQ(got.at(author), (vesk::sync::RepoCoordinates{"30617:" + pk + ":repo", "30617:" + pk + ":broken"}));
  // The announcement that fails to parse credits its author only.
  EXPECT_EQ(got.at(x.public_key()), vesk::sync::RepoCoordinates{"30617:" + pk + ":repo"});
  EXPECT_EQ(got.size(), 2u);
}

TEST(Discovery, OverlaysAndMerge) {
  auto bob = pn::Keys::generate().public_key(), carol = pn::Keys::generate().public_key();
  const auto a = alice().public_key();
  pn::EventId r1, r2, r3;
  r1.bytes[0] = 1;
  r2.bytes[0] = 2;
  r3.bytes[0] = 3;
  auto roots = d::mailbox_author_roots({{"c", r1, a}, {"c", r2, bob}}, {{a, {r3}}, {carol, {r3}}});
  EXPECT_EQ(roots.at(a), (vesk::sync::RootEventIds{r1, r3}));
  EXPECT_EQ(roots.at(carol), vesk::sync::RootEventIds{r3});

  d::AuthorRelays relays{{a, {"wss://x"}}, {carol, {}}};
  d::AuthorSet without{bob};
  auto overlay = d::build_inbox_root_overlay(roots, relays, without, {"wss://f1", "wss://f2"});
  EXPECT_EQ(overlay.at("wss://x"), (vesk::sync::RootEventIds{r1, r3}));
  EXPECT_EQ(overlay.at("wss://f1"), vesk::sync::RootEventIds{r2});
  EXPECT_EQ(overlay.at("wss://f2"), vesk::sync::RootEventIds{r2});
  EXPECT_EQ(overlay.size(), 3u);  // carol has no relays and is not known to lack a list
  EXPECT_EQ(d::build_inbox_root_overlay(roots, relays, without, {}).size(), 1u);

  auto repos = d::build_mailbox_repository_overlay({{bob, {"30617:b:r"}}}, relays, without, {"wss://f1"});
  EXPECT_EQ(repos.at("wss://f1"), vesk::sync::RepoCoordinates{"30617:b:r"});

  vesk::sync::RelayTargets targets;
  targets["wss://x"].full_repos.insert("30617:a:r");
  d::merge_inbox_roots(targets, overlay);
  EXPECT_EQ(targets.at("wss://x").full_repos, vesk::sync::RepoCoordinates{"30617:a:r"});
  EXPECT_EQ(targets.at("wss://x").root_events, (vesk::sync::RootEventIds{r1, r3}));
  EXPECT_TRUE(targets.at("wss://f1").full_repos.empty());
  EXPECT_EQ(targets.at("wss://f1").root_events, vesk::sync::RootEventIds{r2});
  auto before = targets;
  d::merge_inbox_roots(targets, {});
  EXPECT_EQ(targets, before);
}
