#include "src/authorization/push.hpp"

#include <gtest/gtest.h>

using namespace vesk::git::authorization;
namespace ev = vesk::nostr::events;
namespace pn = platform::nostr;
namespace pg = vesk::purgatory;

namespace {

pn::PublicKey key(char c) { return *pn::PublicKey::from_hex(std::string(64, c)); }
const pn::PublicKey kOwner = key('1'), kMaint = key('2'), kStranger = key('3');
const std::string A(40, 'a'), B(40, 'b'), Z(40, '0');

ev::RepositoryAnnouncement announce(const pn::PublicKey& author, pn::Tags extra = {}) {
  pn::Event e;
  e.kind = 30617;
  e.pubkey = author;
  e.tags = {{"d", "repo"}};
  e.tags.insert(e.tags.end(), extra.begin(), extra.end());
  return *ev::RepositoryAnnouncement::from_event(std::move(e));
}

struct Held {
  pn::PublicKey author;
  char id;
  pn::Timestamp created_at;
  pn::Tags refs;
};

pn::Event state_event(const Held& h) {
  pn::Event e;
  e.kind = 30618;
  e.pubkey = h.author;
  e.id = *pn::EventId::from_hex(std::string(64, h.id));
  e.created_at = h.created_at;
  e.tags = {{"d", "repo"}};
  e.tags.insert(e.tags.end(), h.refs.begin(), h.refs.end());
  return e;
}

RepositoryData owner_and_maintainer(const std::vector<Held>& stored = {}) {
  RepositoryData data{
      {announce(kOwner, {{"maintainers", kMaint.hex()}}), announce(kMaint, {{"maintainers", kOwner.hex()}})}, {}};
  for (const auto& h : stored) data.states.push_back(*ev::RepositoryState::from_event(state_event(h)));
  return data;
}

std::string outdated(char held, char newer, const char* where) {
  return "Matching state event " + std::string(64, held) + " in purgatory is outdated: newer state event " +
         std::string(64, newer) + " from an authorized publisher is " + where;
}

TEST(PushAuthorization, BranchAndTagUpdatesAgainstHeldStates) {
  struct Case {
    const char* name;
    RepositoryData data;
    std::vector<Held> held;
    CurrentRefs current;
    std::vector<RefUpdate> updates;
    bool authorized;
    std::string reason;
    char authorising_id = 0;
  };
  const Case cases[] = {
      {"no announcement", {}, {}, {}, {{Z, A, "refs/heads/main"}}, false, "No repository announcement found"},
      {"selected owner not announced", {{announce(kStranger)}, {}}, {}, {}, {{Z, A, "refs/heads/main"}}, false,
       "No repository announcement found for selected coordinate " + kOwner.hex()},
      {"every ref already where pushed", owner_and_maintainer(), {}, {{"refs/heads/main", A}},
       {{A, A, "refs/heads/main"}}, true, "Push accepted: all refs already at desired state (no-op)"},
      {"old equals new but the view lacks the ref", owner_and_maintainer(), {}, {}, {{A, A, "refs/heads/main"}}, false,
       "No state events in purgatory"},
      {"all-zero command is a deletion, not a no-op", owner_and_maintainer(), {}, {{"refs/heads/main", A}},
       {{Z, Z, "refs/heads/main"}}, false, "No state events in purgatory"},
      {"all-zero command that a state authorises", owner_and_maintainer(), {{kMaint, 'c', 10, {}}},
       {{"refs/heads/main", A}}, {{Z, Z, "refs/heads/main"}}, true, "Authorized by state event in purgatory", 'c'},
      {"internal ref refused", owner_and_maintainer(), {{kOwner, 'c', 10, {}}}, {}, {{Z, A, "refs/quorl/pending"}},
       false, "Ref refs/quorl/pending push rejected: only refs/heads/, refs/tags/ and refs/nostr/ refs may be pushed"},
      {"matching state by a stranger", owner_and_maintainer(), {{kStranger, 'c', 10, {{"refs/heads/main", A}}}}, {},
       {{Z, A, "refs/heads/main"}}, false, "No matching state event found in purgatory from authorized publishers"},
      {"tie on created_at goes to the lower id", owner_and_maintainer(),
       {{kOwner, 'e', 10, {{"refs/heads/main", A}}}, {kMaint, 'd', 10, {{"refs/heads/main", A}}}}, {},
       {{Z, A, "refs/heads/main"}}, true, "Authorized by state event in purgatory", 'd'},
      {"newer state wins over lower id", owner_and_maintainer(),
       {{kOwner, 'c', 10, {{"refs/heads/main", A}}}, {kMaint, 'f', 11, {{"refs/heads/main", A}}}}, {},
       {{Z, A, "refs/heads/main"}}, true, "Authorized by state event in purgatory", 'f'},
      // Only the newest state the maintainers signed, stored or held, may
      // move refs: an older one matches when its author's clock is behind.
      {"matching but outdated by a newer held state", owner_and_maintainer(),
       {{kOwner, 'c', 10, {{"refs/heads/main", A}}}, {kMaint, 'd', 11, {{"refs/heads/main", B}}}}, {},
       {{Z, A, "refs/heads/main"}}, false, outdated('c', 'd', "in purgatory")},
      {"matching but outdated by a held state of equal time and lower id", owner_and_maintainer(),
       {{kOwner, 'e', 10, {{"refs/heads/main", A}}}, {kMaint, 'd', 10, {{"refs/heads/main", B}}}}, {},
       {{Z, A, "refs/heads/main"}}, false, outdated('e', 'd', "in purgatory")},
      {"matching but outdated by a newer stored state", owner_and_maintainer({{kMaint, 'f', 11, {{"refs/heads/main", B}}}}),
       {{kOwner, 'c', 10, {{"refs/heads/main", A}}}}, {{"refs/heads/main", B}}, {{B, A, "refs/heads/main"}}, false,
       outdated('c', 'f', "stored")},
      {"matching but outdated by a stored state of equal time and lower id",
       owner_and_maintainer({{kMaint, 'b', 10, {{"refs/heads/main", B}}}}), {{kOwner, 'c', 10, {{"refs/heads/main", A}}}},
       {{"refs/heads/main", B}}, {{B, A, "refs/heads/main"}}, false, outdated('c', 'b', "stored")},
      {"a stored state of equal time and higher id is older", owner_and_maintainer({{kMaint, 'f', 10, {{"refs/heads/main", B}}}}),
       {{kOwner, 'c', 10, {{"refs/heads/main", A}}}}, {{"refs/heads/main", B}}, {{B, A, "refs/heads/main"}}, true,
       "Authorized by state event in purgatory", 'c'},
      {"a newer state by a stranger outdates nothing", owner_and_maintainer({{kStranger, 'f', 12, {}}}),
       {{kOwner, 'c', 10, {{"refs/heads/main", A}}}, {kStranger, 'd', 11, {}}}, {}, {{Z, A, "refs/heads/main"}}, true,
       "Authorized by state event in purgatory", 'c'},
      {"the matching state stored meanwhile is not newer than itself",
       owner_and_maintainer({{kOwner, 'c', 10, {{"refs/heads/main", A}}}}), {{kOwner, 'c', 10, {{"refs/heads/main", A}}}},
       {}, {{Z, A, "refs/heads/main"}}, true, "Authorized by state event in purgatory", 'c'},
      {"one non-matching state by a stranger", owner_and_maintainer(), {{kStranger, 'c', 10, {{"refs/heads/main", B}}}},
       {}, {{Z, A, "refs/heads/main"}}, false, "1 state event in purgatory but none from authorized publishers"},
      {"two non-matching states by strangers", owner_and_maintainer(),
       {{kStranger, 'c', 10, {}}, {kStranger, 'd', 10, {}}}, {}, {{Z, A, "refs/heads/main"}}, false,
       "2 state events in purgatory but none from authorized publishers"},
      {"one maintainer state that does not match", owner_and_maintainer(), {{kOwner, 'c', 10, {{"refs/heads/main", B}}}},
       {}, {{Z, A, "refs/heads/main"}}, false,
       "1 state event in purgatory from authorized publisher but doesn't match push "
       "(refs/heads/main would be at aaaaaaaa but state declares bbbbbbbb)"},
      {"two maintainer states that do not match", owner_and_maintainer(),
       {{kOwner, 'c', 10, {{"refs/tags/v1", B}}}, {kMaint, 'd', 10, {{"refs/tags/v1", B}}}}, {},
       {{Z, A, "refs/tags/v1"}}, false,
       "2 state events in purgatory from authorized publishers but doesn't match push "
       "(refs/tags/v1 would be at aaaaaaaa but state declares bbbbbbbb)"},
  };
  for (const auto& c : cases) {
    pg::Purgatory purgatory("/nonexistent");
    for (const auto& h : c.held) purgatory.hold_state({state_event(h), "repo", h.author});
    auto r = authorize_state_updates(kOwner.hex(), "repo", c.data, c.current, c.updates, purgatory);
    EXPECT_EQ(r.authorized, c.authorized) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    if (c.authorising_id) {
      ASSERT_EQ(r.purgatory_events.size(), 1u) << c.name;
      EXPECT_EQ(r.purgatory_events[0].id.hex(), std::string(64, c.authorising_id)) << c.name;
      EXPECT_TRUE(r.state) << c.name;
    } else {
      EXPECT_TRUE(r.purgatory_events.empty()) << c.name;
    }
  }
}

TEST(PushAuthorization, HeldAnnouncementLivesLongerWhenItsStateAuthorises) {
  pg::Purgatory purgatory("/nonexistent");
  pg::AnnouncementPurgatoryEntry held_ann{announce(kOwner).event, "repo", kOwner};
  purgatory.hold_announcement(held_ann);
  purgatory.hold_state({state_event({kOwner, 'c', 10, {{"refs/heads/main", A}}}), "repo", kOwner});
  auto r = authorize_state_updates(kOwner.hex(), "repo", owner_and_maintainer(), {}, {{Z, A, "refs/heads/main"}},
                                   purgatory);
  ASSERT_TRUE(r.authorized) << r.reason;
  EXPECT_GT(purgatory.announcements_for_identifier("repo").at(0).expires_at,
            std::chrono::steady_clock::now() + std::chrono::seconds(1700));
}

TEST(PushAuthorization, ValidateAgainstState) {
  pn::Event e = state_event({kOwner, 'c', 10, {{"refs/heads/main", A}, {"refs/tags/v1", B}}});
  const auto st = *ev::RepositoryState::from_event(e);
  const std::pair<RefUpdate, std::string> cases[] = {
      {{A, A, "refs/heads/main"}, ""},
      {{A, Z, "refs/heads/main"}, "Cannot delete ref still declared in state: refs/heads/main"},
      {{A, Z, "refs/tags/v1"}, "Cannot delete ref still declared in state: refs/tags/v1"},
      {{A, Z, "refs/heads/gone"}, ""},
      {{Z, A, "refs/heads/dev"}, "Branch dev push rejected: not announced in state event"},
      {{Z, A, "refs/tags/v1"}, "Tag v1 push rejected: expected commit " + B + ", got " + A},
      {{Z, A, "refs/nostr/" + std::string(64, 'e')}, ""},
      {{Z, A, "refs/nostr/xyz"}, "Invalid event ID format in ref: refs/nostr/xyz. Expected valid nostr event ID."},
  };
  for (const auto& [u, want] : cases) {
    auto r = validate_push_refs({u}, st);
    EXPECT_EQ(r ? std::string() : r.error(), want) << u.ref_name;
  }
}

TEST(PushAuthorization, ParsesCommandPktLines) {
  const std::string l1 = Z + " " + A + " refs/heads/main" + std::string("\0report-status side-band-64k", 28) + "\n";
  const std::string l2 = A + " " + Z + " refs/tags/v1\n";
  auto pkt = [](const std::string& p) {
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", p.size() + 4);
    return std::string(len) + p;
  };
  auto updates = parse_pushed_refs(pkt(l1) + pkt(l2) + "0000PACK....");
  EXPECT_EQ(updates, (std::vector<RefUpdate>{{Z, A, "refs/heads/main"}, {A, Z, "refs/tags/v1"}}));
  EXPECT_FALSE(parse_ref_line("only-one-field"));
}

}  // namespace
