#include "src/authorization/membership.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "platform/nostr/nip19.hpp"

using namespace vesk::git::authorization;
namespace ev = vesk::nostr::events;
namespace pn = platform::nostr;

namespace {

// Keys named by one character: 'R' and so on stand for 64 repeats of a hex
// digit, so the tables stay readable.
std::string hex(char name) {
  static const std::string names = "RALSXBT";
  return std::string(64, "123456789"[names.find(name)]);
}
pn::PublicKey key(char name) { return *pn::PublicKey::from_hex(hex(name)); }

struct Ann {
  char author;
  std::vector<std::pair<std::string, char>> tags;  // ("M"/"m"/"o"/"maintainers", key)
  std::string identifier = "repo";
};

std::vector<ev::RepositoryAnnouncement> build(const std::vector<Ann>& anns) {
  std::vector<ev::RepositoryAnnouncement> out;
  for (const auto& a : anns) {
    pn::Event e;
    e.kind = 30617;
    e.pubkey = key(a.author);
    e.tags = {{"d", a.identifier}};
    pn::Tag maintainers{"maintainers"};
    for (const auto& [name, k] : a.tags) {
      if (name == "maintainers")
        maintainers.push_back(hex(k));
      else
        e.tags.push_back({name, hex(k)});
    }
    if (maintainers.size() > 1) e.tags.push_back(maintainers);
    out.push_back(*ev::RepositoryAnnouncement::from_event(std::move(e)));
  }
  return out;
}

std::string members_text(const MaintainerSet& set) {
  std::string out;
  for (char c : std::string("RALSXBT"))
    if (set.contains(hex(c))) out += c;
  return out;
}

// "error:<variant index>:<key char>" for failures.
std::string outcome(const std::expected<MaintainerSet, MembershipResolutionError>& r) {
  if (r) return members_text(*r);
  std::string at;
  std::visit(
      [&](const auto& e) {
        if constexpr (requires { e.at_pubkey; }) at = e.at_pubkey;
        else if constexpr (requires { e.lead_pubkey; }) at = e.lead_pubkey;
        else at = e.selected_pubkey;
      },
      r.error().reason);
  std::string who = "?";
  for (char c : std::string("RALSXBT"))
    if (hex(c) == at) who = c;
  return "error:" + std::to_string(r.error().reason.index()) + ":" + who;
}

std::string err(std::size_t index, char at) { return "error:" + std::to_string(index) + ":" + at; }
const std::size_t kMissing = 0, kInactive = 1, kLeadMissing = 2, kIncomplete = 3, kAmbiguous = 4, kCycle = 5;

}  // namespace

TEST(Membership, LeadChainAndMutualListing) {
  struct Case {
    const char* name;
    std::vector<Ann> anns;
    char selected;
    std::string want;  // members in RALSXBT order, or err(...)
  };
  const Case cases[] = {
      {"no role tags: the author leads itself", {{'R', {}}}, 'R', "R"},
      {"an M tag naming the author makes it the root", {{'S', {{"M", 'S'}}}}, 'S', "S"},
      {"lead names itself and lists the selected author back", {{'S', {{"M", 'L'}}}, {'L', {{"M", 'L'}, {"m", 'S'}}}},
       'S', "LS"},
      {"lead names itself but does not list the selected author", {{'S', {{"M", 'L'}}}, {'L', {{"M", 'L'}}}}, 'S',
       "L"},
      {"chain of two leads ends at the self-led one",
       {{'S', {{"M", 'L'}}}, {'L', {{"M", 'T'}}}, {'T', {{"M", 'T'}, {"m", 'L'}, {"m", 'S'}}}}, 'S', "LST"},
      {"S names L and L names S", {{'S', {{"M", 'L'}}}, {'L', {{"M", 'S'}}}}, 'S', err(kCycle, 'S')},
      {"lead without an announcement", {{'S', {{"M", 'L'}}}}, 'S', err(kLeadMissing, 'L')},
      {"lead announcement without role tags", {{'S', {{"M", 'L'}}}, {'L', {{"maintainers", 'S'}}}}, 'S',
       err(kIncomplete, 'L')},
      {"lead announcement with only m tags", {{'S', {{"M", 'L'}}}, {'L', {{"m", 'S'}}}}, 'S', err(kIncomplete, 'L')},
      {"two leads", {{'S', {{"M", 'L'}, {"M", 'X'}}}, {'L', {{"M", 'L'}}}, {'X', {{"M", 'X'}}}}, 'S',
       err(kAmbiguous, 'S')},
      {"two leads further up the chain", {{'S', {{"M", 'L'}}}, {'L', {{"M", 'X'}, {"M", 'T'}}}}, 'S',
       err(kAmbiguous, 'L')},
      {"selected author without an announcement", {{'R', {}}}, 'S', err(kMissing, 'S')},
      {"selected author marked inactive without leads", {{'S', {{"o", 'S'}}}}, 'S', err(kInactive, 'S')},
      {"mutual listing", {{'R', {{"maintainers", 'A'}}}, {'A', {{"maintainers", 'R'}}}}, 'R', "RA"},
      {"listed but listing someone else", {{'R', {{"maintainers", 'A'}}}, {'A', {{"maintainers", 'B'}}}}, 'R', "R"},
      {"listed without an announcement", {{'R', {{"maintainers", 'A'}}}}, 'R', "R"},
      {"joins through a member added in an earlier pass",
       {{'R', {{"maintainers", 'A'}}}, {'A', {{"maintainers", 'R'}, {"maintainers", 'B'}}}, {'B', {{"maintainers", 'A'}}}},
       'R', "RAB"},
      {"listing a member without being listed never joins", {{'R', {}}, {'B', {{"maintainers", 'R'}}}}, 'R', "R"},
      {"inactive candidate is not added though it lists a member",
       {{'R', {{"maintainers", 'A'}}}, {'A', {{"o", 'A'}, {"m", 'R'}}}}, 'R', "R"},
      {"another identifier's announcement does not count",
       {{'R', {{"maintainers", 'A'}}}, {'A', {{"maintainers", 'R'}}, "other"}}, 'R', "R"},
      {"a non-root selected author is confirmed only by mutual listing from the root",
       {{'S', {{"M", 'L'}, {"m", 'X'}}}, {'L', {{"M", 'L'}, {"m", 'S'}}}, {'X', {{"m", 'S'}}}}, 'S', "LSX"},
  };
  for (const auto& c : cases) {
    auto anns = build(c.anns);
    EXPECT_EQ(outcome(resolve_membership(hex(c.selected), "repo", anns)), c.want) << c.name;
    auto computed = compute_membership(hex(c.selected), "repo", anns);
    EXPECT_EQ(members_text(computed), c.want.starts_with("error") ? "" : c.want) << c.name;
  }
}

TEST(Membership, AmbiguousLeadsAreReported) {
  auto anns = build({{'S', {{"M", 'L'}, {"M", 'X'}, {"M", 'L'}}}});
  auto r = resolve_membership(hex('S'), "repo", anns);
  ASSERT_FALSE(r);
  const auto* amb = std::get_if<MembershipResolutionError::AmbiguousActiveLeads>(&r.error().reason);
  ASSERT_TRUE(amb);
  EXPECT_EQ(amb->leads, (std::vector<std::string>{hex('L'), hex('X')}));
  EXPECT_NE(r.error().describe().find(hex('X')), std::string::npos);
}

TEST(Membership, CoordinatesAndMaintainersOfEveryAuthor) {
  // R and A list each other; B points at a lead without an announcement;
  // X lists R but is not listed back.
  auto anns = build({{'R', {{"maintainers", 'A'}}},
                     {'A', {{"maintainers", 'R'}}},
                     {'B', {{"M", 'L'}}},
                     {'X', {{"maintainers", 'R'}}}});
  auto map = collect_state_maintainers_by_coordinate(anns);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[hex('R')], (std::vector<std::string>{hex('R'), hex('A')}));
  EXPECT_EQ(map[hex('A')], (std::vector<std::string>{hex('R'), hex('A')}));
  EXPECT_TRUE(map[hex('B')].empty());
  EXPECT_EQ(map[hex('X')], (std::vector<std::string>{hex('X')}));

  auto by_a = repository_coordinates_authorized_by(hex('A'), anns);
  EXPECT_EQ(by_a, (std::vector<vesk::git::RepositoryCoordinate>{{pn::encode_npub(key('R')), "repo"},
                                                                 {pn::encode_npub(key('A')), "repo"}}));
  EXPECT_TRUE(repository_coordinates_authorized_by(hex('L'), anns).empty());
  EXPECT_EQ(repository_coordinates_authorized_by(hex('X'), anns).size(), 1u);
}
