/*
 * Checks the builders that turn repository coordinates and root event ids into subscription
 * filters, and the grouping of those filters into REQs. Values are sorted by unsigned bytes, made
 * unique and cut into chunks, then spread over tag letters, either plainly or with a coverage
 * tier. Most tests compare compact shapes, so a change in chunk size, letter or order shows up
 * directly. Since equal inputs must give equal filters, several tests shuffle them with fixed
 * seeds, which keeps failures repeatable.
 */
#include "src/sync/planning/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::sync::CoverageTier;
using vesk::sync::RepoCoordinates;
using vesk::sync::RootEventIds;
using vesk::sync::TieredFilter;

pn::EventId id_of(std::uint32_t n) {
  pn::EventId id;
  // Big-endian in the last bytes, and a high first byte for half of them,
  // so byte order and signed-char order would disagree.
  id.bytes[0] = static_cast<std::uint8_t>(n % 2 ? 0xf0 : 0x10);
  // For n = 489, which is 0x1E9, byte 30 becomes 0x01 and byte 31 becomes 0xE9. Even numbers sort
  // before odd ones because of the first byte, and by n within each half.
  for (int i = 0; i < 4; ++i) id.bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

RootEventIds roots(std::uint32_t count) {
  RootEventIds out;
  for (std::uint32_t i = 0; i < count; ++i) out.insert(id_of(i));
  return out;
}

std::string coordinate(char owner, const std::string& identifier) {
  return "30617:" + std::string(64, owner) + ":" + identifier;
}

// "<letter>:<values>" per filter, for comparing shapes.
std::vector<std::string> shapes(const std::vector<pn::Filter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) {
    std::string s;
    if (f.kinds)
      for (auto k : *f.kinds) s += std::to_string(k) + " ";
    // Kinds come first, each followed by a space, so a state filter with two identifiers reads
    // "30618 d:2" and a filter with tags alone reads "e:489".
    for (const auto& [letter, values] : f.tags) s += std::string(1, letter) + ":" + std::to_string(values.size());
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> json(const std::vector<pn::Filter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) out.push_back(f.to_json());
  return out;
}

TEST(SyncFilters, RootIdsChunkAt489) {
  // The capture has to exist before the builder runs, or the lines counted below would be missed.
  vesk::testing::LogCapture logs;
  const auto ids = roots(490);
  auto plain = vesk::sync::tagged_one_of_our_root_event_filters(ids, 1700000000);
  EXPECT_EQ(shapes(plain), (std::vector<std::string>{"e:489", "E:489", "q:489", "e:1", "E:1", "q:1"}));
  for (const auto& f : plain) EXPECT_EQ(f.since, 1700000000u);
  // The first chunk holds the smallest ids by byte order (hex order).
  EXPECT_EQ(*plain[0].tags.at('e').begin(), id_of(0).hex());
  // 489 is the largest odd number in the set, so its id sorts last and is the one left over for
  // the second chunk.
  EXPECT_EQ(*plain[3].tags.at('e').begin(), id_of(489).hex());
  EXPECT_EQ(logs.count("Building Layer 3 filters for root events root_event_count=490"), 1u);
  EXPECT_EQ(logs.count("Created Layer 3 filter chunk chunk_idx=0 chunk_size=489"), 1u);
  EXPECT_EQ(logs.count("Created Layer 3 filter chunk chunk_idx=1 chunk_size=1"), 1u);

  // The plain builder finishes a chunk before the next; the tiered one finishes a letter, so both
  // e chunks come before any E.
  auto tiered = vesk::sync::tiered_root_event_filters(ids, false, std::nullopt);
  std::vector<pn::Filter> tiered_filters;
  std::vector<CoverageTier> tiers;
  for (auto& t : tiered) tiered_filters.push_back(t.filter), tiers.push_back(t.tier);
  EXPECT_EQ(shapes(tiered_filters), (std::vector<std::string>{"e:489", "e:1", "E:489", "E:1", "q:489", "q:1"}));
  EXPECT_EQ(tiers, (std::vector<CoverageTier>{CoverageTier::Essential, CoverageTier::Essential,
                                              CoverageTier::RootComments, CoverageTier::RootComments,
                                              CoverageTier::Secondary, CoverageTier::Secondary}));
  // For descendants E moves from second place to last, and the tiers are separate values from
  // those of the roots.
  auto descendant = vesk::sync::tiered_root_event_filters(roots(1), true, std::nullopt);
  ASSERT_EQ(descendant.size(), 3u);
  EXPECT_EQ(descendant[0].tier, CoverageTier::DescendantDirect);
  EXPECT_EQ(descendant[2].tier, CoverageTier::DescendantRootComments);
  EXPECT_TRUE(descendant[2].filter.tags.contains('E'));
}

TEST(SyncFilters, IdsInAnyOrderChunkByByteOrderOnce) {
  // Ids that differ in their first eight bytes, ids that share those and
  // differ only later (either way round), and repeats, in scrambled order.
  std::mt19937 rng(11);
  std::vector<pn::EventId> ids;
  for (int i = 0; i < 300; ++i) {
    pn::EventId id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
    ids.push_back(id);
    pn::EventId twin = id;
    // Flips one bit somewhere in bytes 8 to 31, so the first eight stay equal. For i = 25 that is
    // bit 0x40 of byte 9.
    twin.bytes[8 + i % 24] ^= static_cast<std::uint8_t>(0x80 >> (i % 8));
    ids.push_back(twin);
    if (i % 3 == 0) ids.push_back(id);
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::string> expected;
  for (const auto& id : ids) expected.push_back(id.hex());
  // Sorting the hex text gives byte order, since each byte takes two digits and digits sort before
  // letters.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // 300 ids and 300 twins remain once the 100 repeats are gone; 600 then splits into 489 and 111.
  ASSERT_EQ(expected.size(), 600u);

  const auto filters = vesk::sync::root_event_filters_for_ids(ids, std::nullopt);
  ASSERT_EQ(shapes(filters), (std::vector<std::string>{"e:489", "E:489", "q:489", "e:111", "E:111", "q:111"}));
  for (std::size_t chunk = 0; chunk < 2; ++chunk) {
    const auto begin = expected.begin() + static_cast<std::ptrdiff_t>(chunk * 489);
    const std::set<std::string> values(begin, chunk == 0 ? begin + 489 : expected.end());
    // The three filters of a chunk stand side by side and must carry the same values under
    // different letters.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(filters[3 * chunk + i].tags.begin()->second, values);
  }

  // A chunk at a time gives the same filters.
  vesk::sync::RootEventFilterChunks chunks(ids, std::nullopt);
  std::vector<pn::Filter> lazy;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    for (auto& f : chunks.take(i)) lazy.push_back(std::move(f));
  EXPECT_EQ(lazy, filters);
  // No ids means no chunks, not one empty chunk, which would yield filters without values.
  EXPECT_EQ(vesk::sync::RootEventFilterChunks({}, std::nullopt).size(), 0u);
}

TEST(SyncFilters, ChunkingKeepsOversizedValuesAlone) {
  // A value costs its length plus 3. The repeated "a" strings show that chunking does not remove
  // duplicates; callers that need unique values must do that first.
  const std::vector<std::string> values = {std::string(100, 'a'), std::string(100, 'a'), std::string(32766, 'b'),
                                           std::string(10, 'c'),  std::string(32752, 'd'), std::string(1, 'e')};
  auto chunks = vesk::sync::chunk_values_by_bytes(values);
  std::vector<std::size_t> sizes;
  for (auto c : chunks) sizes.push_back(c.size());
  // "b" costs 32769 and stands alone; "c" and "d" cost 13 + 32755 = 32768,
  // exactly the limit, so "e" starts the next chunk.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 2, 1}));
  // The chunks point into the input instead of copying it, so the input must outlive them.
  EXPECT_EQ(chunks[1].data(), &values[2]);
  EXPECT_TRUE(vesk::sync::chunk_values_by_bytes({}).empty());
  const std::vector<std::string> small(3, "x");
  EXPECT_EQ(vesk::sync::chunk_values_by_bytes(small).size(), 1u);
}

TEST(SyncFilters, StateFiltersTakeIdentifiersOnce) {
  // "repo" has two owners but is asked for once. An empty identifier after the colon counts as a
  // value, ":extra" is cut off, and the two entries without a third part add nothing.
  const RepoCoordinates coords = {coordinate('a', "repo"), coordinate('b', "repo"), coordinate('a', ""),
                                  coordinate('c', "tool") + ":extra", "30617:" + std::string(64, 'd'), "nonsense"};
  auto filters = vesk::sync::state_event_filters_for_our_repos(coords, std::nullopt);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].to_json(), R"({"kinds":[30618],"#d":["","repo","tool"]})");
  // With no usable identifier there is no filter at all, rather than one for every state event.
  EXPECT_TRUE(vesk::sync::state_event_filters_for_our_repos({"30617:x"}, std::nullopt).empty());

  // Chunks follow unsigned byte order: the identifier starting with byte
  // 0xC3 sorts after "z" and, being large, goes to a chunk of its own
  // (signed order would put it first and take "a" with it).
  const std::string big = "\xC3\xA9" + std::string(32758, 'x');
  // The big identifier has 32760 bytes and costs 32763; "a" and "z" add 4 each, which makes 32771
  // and passes the limit of 32768.
  auto split = vesk::sync::state_event_filters_for_our_repos(
      {coordinate('a', big), coordinate('a', "z"), coordinate('b', "a")}, std::nullopt);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].tags.at('d'), (std::set<std::string>{"a", "z"}));
  EXPECT_EQ(split[1].tags.at('d'), std::set<std::string>{big});
  EXPECT_EQ(vesk::sync::build_announcement_filter(5).to_json(), R"({"kinds":[30617],"since":5})");
}

TEST(SyncFilters, LevelsAndTiersOfTheCombinedBuilders) {
  const RepoCoordinates full = {coordinate('a', "full")};
  const RepoCoordinates state_only = {coordinate('b', "held")};
  const auto ids = roots(2);

  EXPECT_TRUE(vesk::sync::build_sync_level_aware_filters({}, {}, {}, std::nullopt).empty());
  EXPECT_TRUE(vesk::sync::build_essential_live_filters({}, {}, {}, std::nullopt).empty());

  auto plain = vesk::sync::build_sync_level_aware_filters(full, state_only, ids, std::nullopt);
  EXPECT_EQ(shapes(plain), (std::vector<std::string>{"30618 d:2", "a:1", "A:1", "q:1", "e:2", "E:2", "q:2"}));
  EXPECT_EQ(plain[1].tags.at('a'), std::set<std::string>{coordinate('a', "full")});  // no layer 2 for "held"

  auto only_state = vesk::sync::build_sync_level_aware_filters({}, state_only, {}, std::nullopt);
  EXPECT_EQ(shapes(only_state), (std::vector<std::string>{"30618 d:1"}));

  // Of the seven plain filters the essential set keeps the state, a and e ones; the auxiliary set
  // below holds the other four, so together they cover the same ground.
  auto essential = vesk::sync::build_essential_live_filters(full, state_only, ids, 9);
  EXPECT_EQ(shapes(essential), (std::vector<std::string>{"30618 d:2", "a:1", "e:2"}));

  auto aux = vesk::sync::tiered_auxiliary_core_filters(full, ids, std::nullopt);
  std::vector<std::string> aux_shapes;
  for (const auto& t : aux) {
    EXPECT_NE(t.tier, CoverageTier::Essential);
    // The number is the tier's enum value, so reordering the enum would fail this test.
    aux_shapes.push_back(std::to_string(static_cast<int>(t.tier)) + " " + shapes({t.filter})[0]);
  }
  EXPECT_EQ(aux_shapes, (std::vector<std::string>{"1 E:2", "2 q:2", "2 A:1", "2 q:1"}));
}

TEST(SyncFilters, EqualInputsInAnyOrderGiveTheSameFilters) {
  std::vector<std::string> coords;
  // Identifiers carry bytes above 0x7F and alternate between two owners, so ordering is tested on
  // more than plain ASCII.
  for (int i = 0; i < 600; ++i) coords.push_back(coordinate(i % 2 ? 'a' : 'f', "r\xC3\xA9po-" + std::to_string(i)));
  coords.push_back(coordinate('a', "Zed"));
  std::vector<pn::EventId> ids;
  for (std::uint32_t i = 0; i < 700; ++i) ids.push_back(id_of(i));

  std::mt19937 rng(7);
  std::vector<std::string> first_plain, first_tiered;
  for (int round = 0; round < 4; ++round) {
    std::shuffle(coords.begin(), coords.end(), rng);
    std::shuffle(ids.begin(), ids.end(), rng);
    RepoCoordinates full, state_only;
    // The level depends on the last character alone, not on the position, so each round gets the
    // same two sets. Names ending in 0, 3, 6 or 9 are state-only, the rest full.
    for (const auto& c : coords) (c.back() % 3 ? full : state_only).insert(c);
    RootEventIds root_set(ids.begin(), ids.end());

    auto plain = json(vesk::sync::build_sync_level_aware_filters(full, state_only, root_set, 3));
    std::vector<pn::Filter> tiered_filters;
    for (auto& t : vesk::sync::tiered_auxiliary_core_filters(full, root_set, 3)) tiered_filters.push_back(t.filter);
    auto tiered = json(tiered_filters);
    if (round == 0) {
      first_plain = plain, first_tiered = tiered;
      // Seven filters is what these inputs would give with one chunk each, so more than seven
      // proves that something was split.
      EXPECT_GT(plain.size(), 7u);  // several chunks
    } else {
      EXPECT_EQ(plain, first_plain);
      EXPECT_EQ(tiered, first_tiered);
    }
  }
}

TEST(SyncFilters, GroupsForReq) {
  auto tag = [](char letter, std::size_t bytes) {
    pn::Filter f;
    f.add_tag(letter, std::string(bytes, 'x'));
    return f;
  };
  const pn::Filter small = vesk::sync::build_announcement_filter(std::nullopt);
  auto sizes = [](const std::vector<std::vector<pn::Filter>>& groups) {
    std::vector<std::size_t> out;
    for (const auto& g : groups) out.push_back(g.size());
    return out;
  };
  EXPECT_TRUE(vesk::sync::group_filters_for_req_with_max({}, 10).empty());
  // Small filters stay far below the byte limit, so here the count alone cuts the groups.
  EXPECT_EQ(sizes(vesk::sync::group_filters_for_req_with_max(std::vector<pn::Filter>(7, small), 3)),
            (std::vector<std::size_t>{3, 3, 1}));
  // Three filters of 40000 bytes: two fit in 98304, the third starts a group;
  // one of 100000 bytes is a group of its own.
  const std::vector<pn::Filter> big = {tag('a', 40000), tag('b', 40000), tag('c', 40000), tag('d', 100000), small};
  // A maximum of 10 is never reached by five filters, which leaves only the byte limit to cut. The
  // small filter does not join the oversized group before it but starts its own.
  auto groups = vesk::sync::group_filters_for_req_with_max(big, 10);
  EXPECT_EQ(sizes(groups), (std::vector<std::size_t>{2, 1, 1, 1}));
  EXPECT_EQ(groups[1][0], big[2]);
  EXPECT_EQ(groups[3][0], small);
}

}  // namespace
