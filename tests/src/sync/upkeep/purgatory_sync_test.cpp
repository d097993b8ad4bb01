// The periodic purgatory announcement task's decisions: the repository
// index reconciled with what purgatory holds, which held announcements a
// pass picks, the attempt spacing of dependency ids, the refetch chunks,
// which relay action goes first, the caps on what untrusted announcements
// make us retain, the live tier split, the descendant walk over eligible
// relays, and the recovery tick on a manager (stored ids, deferral, the
// outcome's effect on the relay's status).
#include <gtest/gtest.h>

#include <cstdlib>

#include "pellam/memory_database.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/metrics/registry.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/sync/upkeep/purgatory_sync.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_relay.hpp"
#include "support/signed_event.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::run;

using Held = std::vector<std::pair<std::string, std::set<std::string>>>;

// Sets the relays and the purgatory_only flag and leaves every other need at its default. In the
// reconcile cases a true flag marks an entry that lasts as long as purgatory holds the
// announcement, a false one an accepted entry.
RepoSyncNeeds entry(std::unordered_set<std::string> relays, bool purgatory_only) {
  RepoSyncNeeds needs;
  needs.relays = std::move(relays);
  needs.purgatory_only = purgatory_only;
  return needs;
}

// The reported set joins the old and the new relays of an entry that changed, so going from {A,B}
// to {B,C} reports B as well, although it is on both sides. An accepted entry is neither rewritten
// nor reported, whatever is held.
TEST(PurgatorySync, ReconcileReportsTheRelaysWhoseNeedsChanged) {
  struct Case {
    const char* name;
    RepoSyncIndex before;
    Held held;
    std::set<std::string> changed;
    std::optional<RepoSyncNeeds> after;  // the entry of "c" afterwards
  };
  const std::vector<Case> cases = {
      {"new held announcement", {}, {{"c", {"A", "B"}}}, {"A", "B"}, entry({"A", "B"}, true)},
      {"relays {A,B} to {B,C}", {{"c", entry({"A", "B"}, true)}}, {{"c", {"B", "C"}}}, {"A", "B", "C"},
       entry({"B", "C"}, true)},
      {"unchanged relays", {{"c", entry({"A", "B"}, true)}}, {{"c", {"A", "B"}}}, {}, entry({"A", "B"}, true)},
      {"accepted entry untouched", {{"c", entry({"A"}, false)}}, {{"c", {"B", "C"}}}, {}, entry({"A"}, false)},
      {"no longer held", {{"c", entry({"A", "B"}, true)}}, {}, {"A", "B"}, std::nullopt},
      {"accepted entry stays when nothing is held", {{"c", entry({"A"}, false)}}, {}, {}, entry({"A"}, false)},
      {"held without relays", {}, {{"c", {}}}, {}, entry({}, true)},
  };
  for (const auto& c : cases) {
    // Reconciling edits the index in place, so each case works on its own copy of the const table.
    RepoSyncIndex index = c.before;
    EXPECT_EQ(reconcile_purgatory_relay_ownership(index, c.held), c.changed) << c.name;
    auto it = index.find("c");
    // ASSERT rather than EXPECT: the lines below dereference the iterator, which must not happen
    // when the entry is missing.
    ASSERT_EQ(it != index.end(), c.after.has_value()) << c.name;
    if (c.after) {
      EXPECT_EQ(it->second.relays, c.after->relays) << c.name;
      EXPECT_EQ(it->second.purgatory_only, c.after->purgatory_only) << c.name;
    }
  }
}

// An unsigned announcement with a hand-made id. Byte 0 is the caller's tie-breaker and byte 1 the
// low eight bits of the time, so the forty events made with id_byte 0 still have distinct ids.
// They need them, because the selection records are keyed by id.
pn::Event held_announcement(pn::Timestamp created_at, std::uint8_t id_byte) {
  pn::Event e;
  e.kind = 30617;
  e.created_at = created_at;
  e.id.bytes.fill(0);
  e.id.bytes[0] = id_byte;
  e.id.bytes[1] = static_cast<std::uint8_t>(created_at);
  return e;
}

std::vector<pn::Timestamp> times_of(const std::vector<pn::Event>& events) {
  std::vector<pn::Timestamp> out;
  for (const auto& e : events) out.push_back(e.created_at);
  return out;
}

// The calls share one selections map and each call records what it picked, so their order and
// instants matter. With 40 held and a limit of 32, the first call takes times 40 to 9 and leaves 8
// to 1 for the next.
TEST(PurgatorySync, SelectionPicksTheNewestDueAnnouncementsUpToTheLimit) {
  std::vector<pn::Event> held;
  for (pn::Timestamp t = 1; t <= 40; ++t) held.push_back(held_announcement(t, 0));
  std::unordered_map<pn::EventId, MonoTime> selections;
  const MonoTime t0{};
  const auto spacing = 30s;

  auto first = select_purgatory_dependency_events(held, selections, t0, spacing, 32);
  std::vector<pn::Timestamp> newest;
  for (pn::Timestamp t = 40; t >= 9; --t) newest.push_back(t);
  EXPECT_EQ(times_of(first), newest);

  // The 32 picked at t0 are 10 s old, short of the 30 s spacing, so the 40 - 32 = 8 never picked
  // ones are all that is left, and the limit does not bite.
  auto second = select_purgatory_dependency_events(held, selections, t0 + 10s, spacing, 32);
  EXPECT_EQ(times_of(second), (std::vector<pn::Timestamp>{8, 7, 6, 5, 4, 3, 2, 1}));
  // At 29 s the first batch is one second short and the second has waited 19 s. One second later
  // the first batch is due again, since a wait equal to the spacing counts as enough.
  EXPECT_TRUE(select_purgatory_dependency_events(held, selections, t0 + 29s, spacing, 32).empty());
  // Once due again, the ones picked longest ago are no different: newest first.
  EXPECT_EQ(times_of(select_purgatory_dependency_events(held, selections, t0 + 30s, spacing, 32)), newest);

  // Selections of announcements no longer held go.
  std::vector<pn::Event> one{held.front()};
  (void)select_purgatory_dependency_events(one, selections, t0 + 100s, spacing, 32);
  // Forty records existed before this call. Passing a list with one announcement drops the other
  // 39, which keeps the map no larger than what is held.
  EXPECT_EQ(selections.size(), 1u);

  // Equal times: the larger id first; never-picked ones before picked ones.
  std::unordered_map<pn::EventId, MonoTime> fresh;
  // The ids come as 1, 3, 2, so the expected 3, 2 cannot result from keeping the input order.
  const std::vector<pn::Event> tied{held_announcement(5, 1), held_announcement(5, 3), held_announcement(5, 2)};
  auto picked = select_purgatory_dependency_events(tied, fresh, t0, spacing, 2);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].id.bytes[0], 3);
  EXPECT_EQ(picked[1].id.bytes[0], 2);
  std::vector<pn::Event> with_newer = tied;
  with_newer.push_back(held_announcement(1, 9));
  // At 30 s ids 3 and 2 are due again, but ids 1 and 9 were never picked and fill both places.
  // Between those two the newer time wins: id 1 has time 5, id 9 has time 1.
  picked = select_purgatory_dependency_events(with_newer, fresh, t0 + 30s, spacing, 2);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].id.bytes[0], 1);
  EXPECT_EQ(picked[1].id.bytes[0], 9) << "a never-picked old announcement goes before due picked ones";
}

// A distinct id from a single byte, put in the last position with zeros before it. No event stands
// behind it, so it suits ids that are looked up or asked for but never delivered.
pn::EventId id_of(std::uint8_t n) {
  pn::EventId id;
  id.bytes.fill(0);
  id.bytes[31] = n;
  return id;
}

// Every case ends with a record for the id, for different reasons: a granted attempt writes one, a
// refused attempt leaves the earlier one in place.
TEST(PurgatorySync, AttemptSpacingAndPruning) {
  const MonoTime now = MonoTime{} + 10000s;
  struct Case {
    const char* name;
    std::optional<MonoDuration> recorded_ago;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"never attempted", std::nullopt, true},
      {"attempted 4 s ago", 4s, false},
      {"attempted 6 s ago", 6s, true},
      {"record in the future", -5s, false},
  };
  for (const auto& c : cases) {
    std::unordered_map<pn::EventId, MonoTime> records;
    // A negative age puts the record after now. The -5 s case lands 5 s ahead, and its elapsed
    // time is below the 6 s spacing, so it is refused like a recent attempt.
    if (c.recorded_ago) records[id_of(1)] = now - *c.recorded_ago;
    auto reserved = reserve_dependency_attempts(records, {id_of(1)}, now, 6s);
    EXPECT_EQ(reserved.size() == 1, c.reserved) << c.name;
    EXPECT_TRUE(records.contains(id_of(1))) << c.name;
  }
  // Repeats are reserved once; hour-old records of any id are pruned.
  std::unordered_map<pn::EventId, MonoTime> records{{id_of(9), now - 3600s}, {id_of(8), now - 3599s}};
  // Ids 8 and 9 are not asked for, so their fate shows that pruning covers the whole map. The
  // limit is sharp: 3600 s old goes, 3599 s old stays. The reserved ids keep the order in which
  // they were first asked for.
  auto reserved = reserve_dependency_attempts(records, {id_of(1), id_of(1), id_of(2)}, now, 6s);
  EXPECT_EQ(reserved, (std::vector<pn::EventId>{id_of(1), id_of(2)}));
  EXPECT_FALSE(records.contains(id_of(9)));
  EXPECT_TRUE(records.contains(id_of(8)));
}

TEST(PurgatorySync, TimingsFollowTestModeExactly) {
  const char* saved = std::getenv("VESK_TEST");
  // The value is copied before the first setenv, since changing the environment can invalidate the
  // pointer getenv returned. The pointer itself still tells later whether the variable was set at
  // all.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* value;
    bool test;
  };
  // One process runs through several values, so the four functions must read the variable on each
  // call. A result remembered from the first case would fail the second.
  for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"", false}}) {
    ::setenv("VESK_TEST", c.value, 1);
    EXPECT_EQ(purgatory_announcement_sync_interval(), c.test ? MonoDuration(200ms) : MonoDuration(5s)) << c.value;
    EXPECT_EQ(purgatory_dependency_retry_after(), c.test ? MonoDuration(2s) : MonoDuration(30s)) << c.value;
    EXPECT_EQ(dependency_attempt_spacing(), c.test ? MonoDuration(6s) : MonoDuration(30s)) << c.value;
    EXPECT_EQ(dependency_relay_retention(), c.test ? MonoDuration(10s) : MonoDuration(60s)) << c.value;
  }
  // The environment belongs to the whole process, so the earlier state is put back for tests that
  // run later. A variable that was unset is removed again, not left with a value.
  if (saved) ::setenv("VESK_TEST", keep.c_str(), 1);
  else ::unsetenv("VESK_TEST");
}

// Full chunks come first and the remainder last; no ids give no chunk at all, not one empty chunk.
TEST(PurgatorySync, RefetchChunksHoldAtMostAHundredIds) {
  struct Case {
    std::size_t ids;
    std::vector<std::size_t> chunks;
  };
  for (const auto& c : {Case{250, {100, 100, 50}}, Case{100, {100}}, Case{1, {1}}, Case{0, {}}}) {
    std::set<pn::EventId> ids;
    for (std::size_t i = 0; i < c.ids; ++i) {
      pn::EventId id;
      id.bytes.fill(0);
      // The counter is spread over two bytes, so ids stay distinct even for counts above 256.
      id.bytes[30] = static_cast<std::uint8_t>(i / 256);
      id.bytes[31] = static_cast<std::uint8_t>(i % 256);
      ids.insert(id);
    }
    std::vector<std::size_t> sizes;
    std::set<pn::EventId> seen;
    for (const auto& chunk : chunk_event_ids(ids, kDependencyChunkIds)) {
      sizes.push_back(chunk.size());
      seen.insert(chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.chunks) << c.ids;
    // Together with the sizes this rules out both loss and repetition: 100 + 100 + 50 entries that
    // form a set of 250 ids can hold no id twice.
    EXPECT_EQ(seen, ids) << c.ids;
  }
}

// Leaves the filters at their defaults, as the ordering test compares relay URLs alone.
AddFilters action_for(std::string relay) {
  AddFilters a;
  a.relay_url = std::move(relay);
  return a;
}

// Retained relays move to the front, and the others keep their input order behind them. With C
// retained, {a, b, c} becomes {c, a, b}.
TEST(PurgatorySync, RetainedDependencyRelaysGoFirstAndRefusedTargetsNever) {
  const std::string a = "ws://a.example", b = "b.example", c = "ws://c.example";
  struct Case {
    const char* name;
    std::unordered_map<std::string, MonoTime> retained;
    std::unordered_set<std::string> refused;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"none retained", {}, {}, {a, b, c}},
      {"C retained", {{c, MonoTime{}}}, {}, {c, a, b}},
      {"A refused, C retained", {{c, MonoTime{}}}, {a}, {c, b}},
      {"matched by canonical key", {{"wss://b.example", MonoTime{}}}, {}, {b, a, c}},
  };
  for (const auto& k : cases) {
    // The http target is in the input of every case and in no expected order, so a URL that is no
    // relay is dropped even when nothing is refused.
    std::vector<AddFilters> actions{action_for(a), action_for(b), action_for(c), action_for("http://not-a-relay")};
    std::vector<std::string> got;
    for (const auto& action : order_relay_actions(actions, k.retained, k.refused)) got.push_back(action.relay_url);
    EXPECT_EQ(got, k.order) << k.name;
  }
}

TEST(PurgatorySync, RetainedDependencyRelaysAreCapped) {
  std::unordered_map<std::string, MonoTime> retained;
  const MonoTime t0{};
  // The instants rise with i from 100 s after t0, which makes r0 the oldest entry and leaves t0
  // free as a still earlier instant for the newcomer.
  for (std::size_t i = 0; i < kMaxRetainedDependencyRelays; ++i)
    retain_dependency_relay(retained, "ws://r" + std::to_string(i), t0 + std::chrono::seconds(100 + i));
  EXPECT_EQ(retained.size(), kMaxRetainedDependencyRelays);
  // A newcomer with the earliest instant of all still stays; the oldest
  // other entry goes.
  retain_dependency_relay(retained, "ws://new", t0);
  EXPECT_EQ(retained.size(), kMaxRetainedDependencyRelays);
  // Evicting simply the earliest entry would have thrown out the newcomer itself, at t0 against
  // 100 s for r0. The entry just added is exempt.
  EXPECT_TRUE(retained.contains("ws://new"));
  EXPECT_FALSE(retained.contains("ws://r0"));
  EXPECT_TRUE(retained.contains("ws://r1"));
  // Refreshing a known relay adds nothing.
  retain_dependency_relay(retained, "ws://r5", t0 + 1000s);
  EXPECT_EQ(retained.size(), kMaxRetainedDependencyRelays);
  // The map is full and r1 is now its oldest entry. It would be gone if refreshing r5 had made
  // room as for a new relay.
  EXPECT_TRUE(retained.contains("ws://r1"));
}

// The filters are split into a live prefix and a rotated rest. Whether a prefix fits is decided by
// a callback, so the test can set the room available without a connection.
TEST(PurgatorySync, TheLiveTierTakesWholeTiersWhileTheyFit) {
  RepoCoordinates coords{"30617:aa:repo"};
  pn::EventId root = id_of(1);
  DescendantFrontier frontier;
  frontier.event_ids.insert(id_of(2));
  const auto tiered = tiered_auxiliary_filters(coords, {root}, frontier, std::nullopt);
  // With an empty list the loops and count checks below would pass without testing anything.
  ASSERT_FALSE(tiered.empty());
  // The live part is a prefix of this list, so it can consist of whole tiers only if the tiers
  // never descend.
  for (std::size_t i = 1; i < tiered.size(); ++i) EXPECT_LE(tiered[i - 1].tier, tiered[i].tier);
  for (const auto& t : tiered) EXPECT_NE(t.tier, CoverageTier::Essential);

  // Counts the given tier too, so the count for Secondary covers every tier up to and including
  // it.
  auto count_tier_below = [&](CoverageTier tier) {
    std::size_t n = 0;
    for (const auto& t : tiered) n += t.tier <= tier ? 1 : 0;
    return n;
  };
  struct Case {
    const char* name;
    std::size_t admitted_filters;  // the most live filters admitted
    std::size_t live;
  };
  // The middle case grants exactly the number of filters up to Secondary, so the next tier has no
  // room. The last grants 1000, yet live filters are still expected to stop after
  // DescendantQuotes: there the tier decides, not the room.
  const std::vector<Case> cases = {
      {"nothing fits", 0, 0},
      {"tiers 1 and 2", count_tier_below(CoverageTier::Secondary), count_tier_below(CoverageTier::Secondary)},
      {"everything up to tier 4", 1000, count_tier_below(CoverageTier::DescendantQuotes)},
  };
  for (const auto& c : cases) {
    // Sums the filters over all groups, so the verdict does not depend on how the split packs them
    // into groups.
    AdmitsLiveGroups admits = [&](const std::vector<std::vector<pn::Filter>>& groups) {
      std::size_t n = 0;
      for (const auto& g : groups) n += g.size();
      return n <= c.admitted_filters;
    };
    auto split = split_live_tier_prefix(tiered, 10, admits);
    EXPECT_EQ(split.live.size(), c.live) << c.name;
    // Whatever does not go live must be rotated; no filter may fall out between the two parts.
    EXPECT_EQ(split.live.size() + split.rotated.size(), tiered.size()) << c.name;
  }
  EXPECT_EQ(complete_auxiliary_fallback(tiered).size(), tiered.size());
}

RelayState in_status(RelaySyncStatus status) {
  RelayState s;
  s.status = status;
  return s;
}

TEST(PurgatorySync, EligibleDescendantRelaysAreSortedAndFiltered) {
  // ws://e is named only by a state-only entry, so it is no thread target.
  const std::set<std::string> targets{"ws://d", "ws://b", "ws://a", "ws://s", "ws://p", "ws://f"};
  const RelayStates states{{"ws://d", in_status(RelaySyncStatus::ConnectedHistoricSyncFailures)},
                           {"ws://b", in_status(RelaySyncStatus::Connected)},
                           {"ws://a", in_status(RelaySyncStatus::Connected)},
                           {"ws://s", in_status(RelaySyncStatus::Syncing)},
                           {"ws://p", in_status(RelaySyncStatus::Connected)},
                           {"ws://e", in_status(RelaySyncStatus::Connected)}};
  auto paused = [](const std::string& relay) { return relay == "ws://p"; };
  EXPECT_EQ(eligible_descendant_relays(targets, states, paused),
            (std::vector<std::string>{"ws://a", "ws://b", "ws://d"}));
  EXPECT_TRUE(eligible_descendant_relays({}, states, paused).empty());
}

// ---- on a manager without its loop

struct ManagerRig {
  std::unique_ptr<SyncManager> m;
  metrics::Registry registry;
  // Shared with the manager, so a test can store an event here and have the manager find it as
  // already saved.
  std::shared_ptr<pellam::MemoryDatabase> database =
      std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());

  ManagerRig() {
    SyncManager::Args args;
    // The tests name relays on 127.0.0.x, which are not global addresses.
    args.config.sync_allow_non_global_targets = true;
    args.database = database;
    auto metrics = SyncMetrics::register_(registry);
    EXPECT_TRUE(metrics);
    args.metrics = *metrics;
    // A failed creation is reported through EXPECT, because ASSERT expands to a return statement
    // with a value and cannot be used in a constructor.
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
  }

  asio::awaitable<void> set_state(const std::string& relay, RelayState state) {
    auto guard = co_await m->relay_states->lock.write();
    m->relay_states->value[relay] = std::move(state);
  }
  // Copies the state out under the read lock, so the caller can examine it after the lock is gone.
  // The relay must have been set before, as at() throws for an unknown key.
  asio::awaitable<void> state_of(const std::string& relay, RelayState& out) {
    auto guard = co_await m->relay_states->lock.read();
    out = m->relay_states->value.at(relay);
  }
};

TEST(PurgatorySync, DescendantTicksWalkTheEligibleRelaysOneAtATime) {
  vesk::testing::LogCapture logs;
  ManagerRig rig;
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Registered relays listed by one accepted repository; one is still
    // syncing. No connections: each relay's thread filters only rotate.
    const std::vector<std::string> relays{"ws://127.0.0.3:1", "ws://127.0.0.1:1", "ws://127.0.0.2:1",
                                          "ws://127.0.0.4:1"};
    {
      // The inner block releases the write guard before the ticks run, so they can take the index
      // lock themselves.
      auto guard = co_await rig.m->repository_index->lock.write();
      RepoSyncNeeds needs;
      needs.relays.insert(relays.begin(), relays.end());
      rig.m->repository_index->value["30617:" + std::string(64, 'a') + ":repo"] = needs;
    }
    for (const auto& relay : relays)
      co_await rig.set_state(relay, in_status(relay == "ws://127.0.0.4:1" ? RelaySyncStatus::Syncing
                                                                           : RelaySyncStatus::Connected));
    for (int i = 0; i < 4; ++i) co_await rig.m->tick_descendant_sync();
    // Four ticks leave three entries: the fourth tick comes back to the first relay, and the
    // syncing one never gets an entry.
    EXPECT_EQ(rig.m->descendant_rotations.size(), 3u);
  });
  std::vector<std::string> walked;
  for (const auto& line : logs.matching("DEBUG Descendant sync tick")) walked.push_back(line);
  ASSERT_EQ(walked.size(), 4u);
  // The relays were listed as 3, 1, 2, 4. The walk follows the sorted order, skips 4 because it is
  // syncing, and wraps round to 1 on the fourth tick.
  const char* order[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NE(walked[i].find(std::string("relay=ws://") + order[i]), std::string::npos) << walked[i];
}

// A relay with room for one auxiliary REQ beside its historic capacity: the
// first tick installs the tier, later ticks find it unchanged and leave it,
// although the tier's own slot would not fit a second time.
TEST(PurgatorySync, AnInstalledAuxiliaryTierIsKeptOnLaterTicks) {
  vesk::testing::LogCapture logs;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Inside the runtime: the manager's connections live on its executor.
    ManagerRig rig;
    auto relay_server = scripted_relay::ScriptedRelay::create();
    auto conn = connection_rig::on(ex, relay_server);
    const std::string relay = conn.relay_url();
    auto connected = co_await conn.connect(2);
    EXPECT_TRUE(connected);
    // Raises the advertised limit until exactly two slots are usable, so the test need not know
    // how many the connection holds back. The loop gives up after 15, and the check below then
    // reports it.
    for (std::uint32_t advertised = 1; advertised < 16 && conn.usable_slots() != 2; ++advertised)
      conn.reset_subscription_budget(advertised);
    EXPECT_EQ(conn.usable_slots(), 2u);
    // Entering the connection by hand replaces the manager's own connecting. The key must equal
    // the relay URL in the repository entry and the relay state, or the tick would not bring the
    // three together.
    rig.m->connections.emplace(relay, conn);
    {
      auto guard = co_await rig.m->repository_index->lock.write();
      RepoSyncNeeds needs;
      needs.relays.insert(relay);
      needs.root_event_ids.insert(id_of(1));
      rig.m->repository_index->value["30617:" + std::string(64, 'a') + ":repo"] = needs;
    }
    co_await rig.set_state(relay, in_status(RelaySyncStatus::Connected));

    co_await rig.m->tick_descendant_sync();
    auto installed = rig.m->descendant_live_coverage.find(relay);
    EXPECT_NE(installed, rig.m->descendant_live_coverage.end());
    // A coroutine cannot use ASSERT, which expands to a plain return. The check is therefore
    // repeated with co_return, before the end iterator would be dereferenced.
    if (installed == rig.m->descendant_live_coverage.end()) co_return;
    // A copy, not a reference, since the later ticks could change the entry and the comparison
    // would then hold trivially.
    const auto first = installed->second.subscriptions;
    EXPECT_EQ(first.size(), 1u);
    for (int i = 0; i < 3; ++i) co_await rig.m->tick_descendant_sync();
    EXPECT_EQ(rig.m->descendant_live_coverage.at(relay).subscriptions, first);
  });
  // One install line over four ticks, along with unchanged subscriptions, shows that the later
  // ticks did not install the tier again.
  EXPECT_EQ(logs.count("Installed priority-bounded auxiliary live coverage"), 1u);
  EXPECT_EQ(logs.count("Sync upkeep step not available; skipped step=close_descendant_live_coverage"), 0u);
}

TEST(PurgatorySync, RecoveryTickClearsStoredIdsAndPromotesTheRelay) {
  vesk::testing::LogCapture logs;
  ManagerRig rig;
  const std::string relay = "ws://127.0.0.1:7";
  const std::string idle = "ws://127.0.0.1:8";
  const auto keys = pn::Keys::generate();
  const auto stored = vesk::testing::sign(keys, 1, {});
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Saved before the tick, so the missing id can be settled from the database. The relay has no
    // connection here and could not be asked.
    auto saved = co_await rig.database->save_event(stored);
    EXPECT_TRUE(saved);
    RelayState failing = in_status(RelaySyncStatus::ConnectedHistoricSyncFailures);
    // Status and flag are both set to failing, because the recovery has to reset both.
    failing.had_failures = true;
    co_await rig.set_state(relay, failing);
    co_await rig.set_state(idle, in_status(RelaySyncStatus::Connecting));
    // Taken before the ids are registered, so a next_attempt later than t0 shows that the tick
    // pushed the idle relay back.
    const auto t0 = std::chrono::steady_clock::now();
    {
      // The block frees the mutex before the tick is awaited, as the tick works on the same index.
      std::lock_guard lock(rig.m->missing_events->mu);
      rig.m->missing_events->index.register_ids(relay, 1, {stored.id}, false, t0);
      rig.m->missing_events->index.register_ids(idle, 2, {id_of(5)}, false, t0);
    }
    co_await rig.m->tick_missing_event_recovery();

    RelayState after;
    co_await rig.state_of(relay, after);
    EXPECT_EQ(after.status, RelaySyncStatus::Connected);
    EXPECT_FALSE(after.had_failures);
    // Held to the end of the coroutine, with no co_await after it. The pointers find returns point
    // into the index and are to be used under this lock.
    std::lock_guard lock(rig.m->missing_events->mu);
    EXPECT_EQ(rig.m->missing_events->index.find(relay), nullptr);
    // A relay not connected is deferred, never attempted.
    const auto* waiting = rig.m->missing_events->index.find(idle);
    EXPECT_NE(waiting, nullptr);
    // EXPECT does not stop the coroutine, so the pointer is tested again before use.
    if (waiting) {
      EXPECT_FALSE(waiting->running);
      EXPECT_GT(waiting->next_attempt, t0);
    }
  });
  EXPECT_EQ(logs.count("Pending missing events accounted for by local storage or retained policy decisions relay=" + relay +
                       " satisfied=1"),
            1u);
  EXPECT_EQ(logs.count("All events missing from historic sync fully recovered relay=" + relay), 1u);
  EXPECT_EQ(logs.count("Historic sync failures resolved - relay promoted to Connected relay=" + relay), 1u);
  // No retry line for either relay: one id was settled from storage and the other deferred, so
  // nothing was requested.
  EXPECT_EQ(logs.count("Retrying events missing from an incomplete historic sync batch"), 0u);
}

// The refetch task: one REQ per 100 ids with that limit, one log line per
// chunk; ids reserved by a running refetch are not asked for again within
// the spacing; relays without a connection are dropped.
TEST(PurgatorySync, RefetchAsksEachRelayInChunksAndReservesFirst) {
  vesk::testing::LogCapture logs;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Inside the runtime: the manager's connections live on its executor.
    ManagerRig rig;
    auto relay_server = scripted_relay::ScriptedRelay::create();
    auto conn = connection_rig::on(ex, relay_server);
    const std::string relay = conn.relay_url();
    auto connected = co_await conn.connect(2);
    EXPECT_TRUE(connected);
    conn.reset_subscription_budget(std::nullopt);
    rig.m->connections.emplace(relay, conn);

    DependencyBatches batches;
    for (std::size_t i = 0; i < 250; ++i) {
      pn::EventId id;
      id.bytes.fill(0);
      // Keeps these ids apart from those of id_of. Without it the entry for i = 200 would equal
      // id_of(200), and the second refetch would have nothing new to ask for.
      id.bytes[0] = 1;
      id.bytes[30] = static_cast<std::uint8_t>(i / 256);
      id.bytes[31] = static_cast<std::uint8_t>(i % 256);
      batches[relay].event_ids.insert(id);
    }
    batches[relay].identifiers = {"repo", "other"};
    // This relay has no connection in the manager, so its batch must vanish without a REQ.
    batches["ws://127.0.0.1:10"].event_ids.insert(id_of(7));
    // Copied before the batches are moved away below. The copy repeats all 250 ids and gains one
    // new one, so the second refetch should ask for that one alone.
    DependencyBatches again = batches;
    again[relay].event_ids.insert(id_of(200));

    co_await rig.m->spawn_batched_purgatory_dependency_refetch(std::move(batches));
    // The answers may arrive after the spawning call has returned, so the test polls the log: 250
    // ids make three chunks and three lines.
    const bool fetched = co_await connection_rig::eventually(
        [&] { return logs.count("Fetched purgatory dependencies by exact event ID") == 3; });
    EXPECT_TRUE(fetched);
    co_await rig.m->spawn_batched_purgatory_dependency_refetch(std::move(again));
    const bool refetched = co_await connection_rig::eventually(
        [&] { return logs.count("Fetched purgatory dependencies by exact event ID") == 4; });
    EXPECT_TRUE(refetched);

    std::vector<std::pair<std::size_t, std::uint64_t>> asked;
    for (const auto& req : relay_server->reqs()) {
      EXPECT_EQ(req.filters.size(), 1u);
      const auto& f = req.filters.front();
      // A missing id list or limit becomes 0, so it shows up as a mismatch in the comparison
      // below.
      asked.emplace_back(f.ids ? f.ids->size() : 0, f.limit.value_or(0));
    }
    // The first three chunks may reach the relay in any order, so they are sorted. The fourth REQ
    // keeps its place, which shows that it came from the second refetch. The min guards the range
    // when fewer than three arrived.
    std::sort(asked.begin(), asked.begin() + std::min<std::size_t>(3, asked.size()));
    EXPECT_EQ(asked, (std::vector<std::pair<std::size_t, std::uint64_t>>{{50, 50}, {100, 100}, {100, 100}, {1, 1}}));
    // The id for the unconnected relay was not recorded as attempted, so its spacing has not
    // started and it can be asked for as soon as a relay is available.
    EXPECT_FALSE(rig.m->dependency_refetch_attempts->at.contains(id_of(7)));
  });
  EXPECT_EQ(logs.count("Fetched purgatory dependencies by exact event ID relay=" + std::string(connection_rig::kUrl) +
                       " repository_count=2 requested_count=100 fetched_count=0"),
            2u);
  EXPECT_EQ(logs.count("Fetched purgatory dependencies by exact event ID relay=" + std::string(connection_rig::kUrl) +
                       " repository_count=2 requested_count=1 fetched_count=0"),
            1u);
}

// A recovery attempt takes only what it asked for, each event once.
TEST(PurgatorySync, RecoveryAttemptIgnoresUnaskedAndRepeatedEvents) {
  vesk::testing::LogCapture logs;
  const auto keys = pn::Keys::generate();
  // The two events differ in their tag, and the tags are part of what a Nostr event id hashes, so
  // the ids differ too.
  const auto asked = vesk::testing::sign(keys, 1, {{"t", "asked"}});
  const auto unasked = vesk::testing::sign(keys, 1, {{"t", "unasked"}});
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Inside the runtime: the manager's connections live on its executor.
    ManagerRig rig;
    // Every REQ gets the wanted event twice, a foreign one and then EOSE, whatever its filter asks
    // for. Both events are captured by reference and live outside the coroutine.
    auto relay_server = scripted_relay::ScriptedRelay::create([&](const pn::ClientReq& req) {
      return std::vector<std::string>{pn::relay_event(req.subscription_id, asked),
                                      pn::relay_event(req.subscription_id, asked),
                                      pn::relay_event(req.subscription_id, unasked),
                                      pn::relay_eose(req.subscription_id)};
    });
    auto conn = connection_rig::on(ex, relay_server);
    const std::string relay = conn.relay_url();
    auto connected = co_await conn.connect(2);
    EXPECT_TRUE(connected);
    conn.reset_subscription_budget(std::nullopt);
    rig.m->connections.emplace(relay, conn);
    co_await rig.set_state(relay, in_status(RelaySyncStatus::Connected));
    {
      std::lock_guard lock(rig.m->missing_events->mu);
      // Backdated by an hour so that the first attempt is due at this tick. id_of(9) is never sent
      // by the relay and stands for an event that remains missing.
      rig.m->missing_events->index.register_ids(relay, 1, {asked.id, id_of(9)}, false,
                                                std::chrono::steady_clock::now() - 1h);
    }
    co_await rig.m->tick_missing_event_recovery();
    const bool done = co_await connection_rig::eventually(
        [&] { return logs.count("No missing events recovered - retry scheduled with backoff") == 1; });
    EXPECT_TRUE(done);
    // Any later REQ gets EOSE alone, so no further copy of the event can add to the log lines
    // counted below.
    relay_server->set_script(scripted_relay::answer_eose);
  });
  EXPECT_EQ(logs.count("Retrying events missing from an incomplete historic sync batch relay=" +
                       std::string(connection_rig::kUrl) + " attempt=1 requested=2"),
            1u);
  // This manager has no write policy: the one asked-for event is refused
  // and stays pending; the unasked one is never processed.
  EXPECT_EQ(logs.count("Recovered missing event was not persisted relay=" + std::string(connection_rig::kUrl) +
                       " event_id=" + asked.id.hex()),
            1u);
  // The same text without relay and id, still counted once: neither the repeated copy nor the
  // unasked event produced a line of its own.
  EXPECT_EQ(logs.count("Recovered missing event was not persisted"), 1u);
  // Two remain of the two requested: the delivered event was not persisted, and id_of(9) never
  // came.
  EXPECT_EQ(logs.count("No missing events recovered - retry scheduled with backoff relay=" +
                       std::string(connection_rig::kUrl) + " attempt=1 remaining=2"),
            1u);
}

// What a held announcement (anyone's) can make us do is bounded: at most
// 16 source relays per pass, the announcement's own relays first, never our
// own relay, and at most 256 maintainers walked.
TEST(PurgatorySync, ADependencyPassIsBoundedInRelaysAndMaintainers) {
  vesk::testing::LogCapture logs;
  ManagerRig rig;
  // The same address as the second entry of the relays tag below, which makes that entry our own
  // relay.
  rig.m->service_domain = "127.0.0.1:5";
  // Refused full events leave the hot cache at once: only ids remain.
  rig.m->rejected_index = std::make_shared<RejectedEventsIndex>(0s, 3600s);
  const auto owner = pn::Keys::generate();
  const auto maintainer = pn::Keys::generate();
  // The invalid relay and our own come first, so the test also shows that skipped entries use up
  // none of the 16 places.
  pn::Tag relays{"relays", "http://not-a-relay", "ws://127.0.0.1:5"};
  // Twenty usable relays, 2 to 21, four more than a pass may take.
  for (int n = 2; n <= 21; ++n) relays.push_back("ws://127.0.0." + std::to_string(n) + ":1");
  const auto held = vesk::testing::sign(owner, 30617,
                                        {{"d", "repo"}, relays, {"maintainers", maintainer.public_key().hex()}});
  const auto refused = vesk::testing::sign(maintainer, 30617, {{"d", "repo"}});
  rig.m->rejected_index->add_announcement_from_relay(refused, maintainer.public_key(), "repo",
                                                     RejectionReason::MaintainerNotYetValid, "ws://127.0.0.99:1");
  pn::Tag many{"maintainers"};
  for (int i = 0; i < 300; ++i) many.push_back(pn::Keys::generate().public_key().hex());
  // Lists 300 maintainers, above the bound of 256, and no relays, so the relay counts below stem
  // from the first announcement alone.
  const auto crowded = vesk::testing::sign(owner, 30617, {{"d", "other"}, many});

  DependencyBatches batches;
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    co_await rig.m->reprocess_purgatory_announcement_dependencies(held, batches);
    co_await rig.m->reprocess_purgatory_announcement_dependencies(crowded, batches);
  });
  std::set<std::string> retained;
  for (const auto& [key, until] : rig.m->dependency_relays_retained_until) retained.insert(key);
  std::set<std::string> first_sixteen;
  // 2 to 17 are the first sixteen usable relays in tag order; 18 to 21 are cut off.
  for (int n = 2; n <= 17; ++n) first_sixteen.insert("ws://127.0.0." + std::to_string(n) + ":1");
  EXPECT_EQ(retained, first_sixteen);
  // Registered and asked to connect, but not connected yet: no batch.
  EXPECT_EQ(rig.m->connections.size(), 16u);
  // The manager's loop is not running here, so each of the 16 connection requests ends in this
  // line. That makes the number of requests countable.
  EXPECT_EQ(logs.count("Connection scheduler is not running"), 16u);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(logs.count("Ignoring invalid rejected dependency source relay relay=http://not-a-relay"), 1u);
  EXPECT_EQ(logs.count("Dependency source relays of purgatory announcement capped event_id=" + held.id.hex()), 1u);
  EXPECT_EQ(logs.count("Maintainer closure of purgatory announcement cut short event_id=" + crowded.id.hex()), 1u);
  // The counterpart with a single maintainer, far below the bound: the line must not appear for
  // every announcement.
  EXPECT_EQ(logs.count("Maintainer closure of purgatory announcement cut short event_id=" + held.id.hex()), 0u);
}

// A syncing relay keeps its status in either direction and only its had_failures flag changes:
// Expired sets it, AllRecovered with true clears it. Connected relays change status as well when
// an outcome expires.
TEST(PurgatorySync, RecoveryOutcomesMoveTheRelayStatusAsTheyState) {
  struct Case {
    const char* name;
    RecoveryOutcome outcome;
    RelaySyncStatus before;
    bool had_failures_before;
    RelaySyncStatus after;
    bool had_failures_after;
  };
  using R = RecoveryOutcome;
  const auto c4 = RelaySyncStatus::ConnectedHistoricSyncFailures;
  const auto c3 = RelaySyncStatus::Connected;
  const auto c2 = RelaySyncStatus::Syncing;
  const std::vector<Case> cases = {
      {"expired demotes a connected relay", R{R::Expired{12, 3}}, c3, false, c4, true},
      {"expired keeps a failing relay", R{R::Expired{12, 3}}, c4, true, c4, true},
      {"expired marks a syncing round", R{R::Expired{12, 3}}, c2, false, c2, true},
      {"all recovered without health", R{R::AllRecovered{false, 2, 2}}, c4, true, c4, true},
      {"all recovered on a syncing relay", R{R::AllRecovered{true, 2, 2}}, c2, true, c2, false},
      {"partial changes nothing", R{R::Partial{1, 1, 1s}}, c4, true, c4, true},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so neither state nor metrics carry over to the next.
    ManagerRig rig;
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
      RelayState state = in_status(c.before);
      state.had_failures = c.had_failures_before;
      co_await rig.set_state("ws://r", state);
      std::string relay = "ws://r";
      RecoveryOutcome outcome = c.outcome;
      // Called through the class, not the rig's manager: it works on the relay states and metrics
      // handed to it, so no tick or connection is needed.
      co_await SyncManager::apply_recovery_outcome(std::move(relay), std::move(outcome), rig.m->relay_states,
                                                   rig.m->metrics);
      RelayState after;
      co_await rig.state_of("ws://r", after);
      EXPECT_EQ(after.status, c.after) << c.name;
      EXPECT_EQ(after.had_failures, c.had_failures_after) << c.name;
    });
  }
}

}  // namespace
}  // namespace vesk::sync
