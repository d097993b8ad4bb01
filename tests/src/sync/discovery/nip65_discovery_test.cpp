// NIP-65 discovery and mailbox probing: the state operations and probe
// planning as tables, the overlay installations, and the manager's
// dispatch, probe paging and retirement on a manager without a loop.
#include "src/sync/discovery/nip65_discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "pellam/memory_database.hpp"
#include "platform/async/task_group.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/nostr/policy/participant_index.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::run;

// Normal timings unless a test asks for test mode.
struct NormalMode {
  std::optional<std::string> was;
  NormalMode() {
    if (const char* v = std::getenv("VESK_TEST")) was = v;
    ::unsetenv("VESK_TEST");
  }
  ~NormalMode() {
    if (was) ::setenv("VESK_TEST", was->c_str(), 1);
    else ::unsetenv("VESK_TEST");
  }
};

pn::PublicKey key_of(int n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  bytes[1] = static_cast<std::uint8_t>(n);
  return pn::PublicKey::from_bytes(bytes.data());
}

pn::EventId id_of(int n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31] = static_cast<std::uint8_t>(n);
  return pn::EventId::from_bytes(bytes.data());
}

MonoDuration secs(double s) { return std::chrono::duration_cast<MonoDuration>(std::chrono::duration<double>(s)); }

// ---- back-offs

TEST(Nip65State, DiscoverySourceBackoffDoublesToTheCapAndASuccessClearsIt) {
  NormalMode normal;
  Nip65DiscoveryState d;
  const std::string relay = "ws://127.0.0.1:7001";
  d.author_query_relays[key_of(1)] = {relay};
  const MonoTime now = std::chrono::steady_clock::now();
  const double expected[] = {300, 600, 1200, 2400, 3600, 3600};
  for (double e : expected) {
    SCOPED_TRACE(e);
    EXPECT_EQ(d.record_discovery_outcome(relay, false, now), secs(e));
    EXPECT_EQ(d.discovery_source_backoff.at(relay).retry_at, now + secs(e));
    EXPECT_FALSE(d.author_query_due(relay, key_of(1), now));
    EXPECT_TRUE(d.author_query_due(relay, key_of(1), now + secs(e)));
  }
  EXPECT_EQ(d.record_discovery_outcome(relay, true, now), MonoDuration::zero());
  EXPECT_FALSE(d.discovery_source_backoff.contains(relay));
  // A relay no author is queried at: zero, nothing stored.
  EXPECT_EQ(d.record_discovery_outcome("ws://127.0.0.1:7002", false, now), MonoDuration::zero());
  EXPECT_FALSE(d.discovery_source_backoff.contains("ws://127.0.0.1:7002"));
  // The entry goes once no author is queried there.
  d.record_discovery_outcome(relay, false, now);
  d.author_query_relays.clear();
  d.retain_discovery_backoff();
  EXPECT_TRUE(d.discovery_source_backoff.empty());
}

TEST(Nip65State, MailboxFailureDelayDoublesOnlyForRelaysInScope) {
  NormalMode normal;
  Nip65DiscoveryState d;
  const std::string relay = "ws://127.0.0.1:7001";
  d.mailbox_repository_overlay[relay] = {"30617:aa:repo"};
  for (double e : {300.0, 600.0, 1200.0, 2400.0, 3600.0, 3600.0}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(d.mailbox_retry_delay(relay, false), secs(e));
  }
  EXPECT_EQ(d.mailbox_retry_delay(relay, true), MonoDuration::zero());
  EXPECT_FALSE(d.mailbox_failure_delay.contains(relay));
  EXPECT_EQ(d.mailbox_retry_delay("ws://127.0.0.1:7002", false), secs(300));
  EXPECT_FALSE(d.mailbox_failure_delay.contains("ws://127.0.0.1:7002"));
  // A doubling that would overflow takes the cap.
  EXPECT_EQ(doubled_backoff(MonoDuration::max()), secs(3600));
  EXPECT_EQ(doubled_backoff(MonoDuration(std::numeric_limits<MonoDuration::rep>::max() / 2 + 1)), secs(3600));
}

TEST(Nip65State, TimingsFollowTestMode) {
  const discovery::AuthorSet found{key_of(1)};
  {
    NormalMode normal;
    EXPECT_EQ(nip65_inventory_interval(), secs(60));
    EXPECT_EQ(nip65_author_retry_after(true, found, key_of(1)), secs(86400));
    EXPECT_EQ(nip65_author_retry_after(true, found, key_of(2)), secs(300));
    EXPECT_EQ(nip65_author_retry_after(false, found, key_of(1)), secs(300));
    EXPECT_EQ(mailbox_probe_refresh_interval(), secs(86400));
  }
  NormalMode restore;
  ::setenv("VESK_TEST", "1", 1);
  EXPECT_EQ(nip65_inventory_interval(), secs(0.2));
  EXPECT_EQ(nip65_author_retry_after(true, found, key_of(1)), secs(2));
  EXPECT_EQ(nip65_author_retry_after(false, found, key_of(1)), secs(0.5));
  EXPECT_EQ(discovery_first_backoff(), secs(0.5));
  ::setenv("VESK_TEST", "true", 1);
  EXPECT_EQ(nip65_inventory_interval(), secs(60));
}

// ---- which relays are wanted

TEST(Nip65State, ConnectionTargetsAndDueTargets) {
  Nip65DiscoveryState d;
  const MonoTime now = std::chrono::steady_clock::now();
  const std::string query = "ws://127.0.0.1:7001", backing_off = "ws://127.0.0.1:7002",
                    asked = "ws://127.0.0.1:7003", in_flight = "ws://127.0.0.1:7004",
                    probing = "ws://127.0.0.1:7005", mailbox_due = "ws://127.0.0.1:7006",
                    mailbox_later = "ws://127.0.0.1:7007", mailbox_new = "ws://127.0.0.1:7008";
  d.author_query_relays[key_of(1)] = {query, backing_off, asked};
  d.discovery_source_backoff[backing_off] = {secs(300), now + 1s};
  d.author_query_due_at[{asked, key_of(1)}] = now + 1s;
  d.author_queries_in_flight.insert({in_flight, key_of(2)});
  d.mailbox_probes_in_flight.insert(probing);
  d.mailbox_root_overlay[mailbox_due] = {id_of(1)};
  d.mailbox_repository_overlay[mailbox_later] = {};
  d.mailbox_repository_overlay[mailbox_new] = {};
  d.mailbox_probe_due_at[mailbox_due] = now;
  d.mailbox_probe_due_at[mailbox_later] = now + 1s;

  std::unordered_set<std::string> all;
  d.connection_targets(all);
  EXPECT_EQ(all, (std::unordered_set<std::string>{query, backing_off, asked, in_flight, probing, mailbox_due,
                                                  mailbox_later, mailbox_new}));
  std::unordered_set<std::string> due;
  d.due_connection_targets(now, due);
  EXPECT_EQ(due, (std::unordered_set<std::string>{query, in_flight, probing, mailbox_due, mailbox_new}));
  EXPECT_EQ(d.mailbox_relay_count(), 3u);

  // mailbox_connected: only in scope and not in failure back-off.
  d.mailbox_connected(mailbox_later, now);
  EXPECT_EQ(d.mailbox_probe_due_at[mailbox_later], now);
  d.mailbox_failure_delay[mailbox_due] = secs(300);
  d.mailbox_connected(mailbox_due, now + 5s);
  EXPECT_EQ(d.mailbox_probe_due_at[mailbox_due], now);
  d.mailbox_connected(query, now);
  EXPECT_FALSE(d.mailbox_probe_due_at.contains(query));

  // record_probe_completion writes nothing out of scope.
  d.record_probe_completion(query, 3, 1s, now);
  EXPECT_FALSE(d.mailbox_probe_cursor.contains(query));
  d.record_probe_completion(mailbox_new, 3, 1s, now);
  EXPECT_EQ(d.mailbox_probe_cursor[mailbox_new], 3u);
  EXPECT_EQ(d.mailbox_probe_due_at[mailbox_new], now + 1s);
}

// ---- probe planning

TEST(MailboxProbe, CompletionAndCursor) {
  NormalMode normal;
  struct Case {
    std::uint64_t index, count;
    bool succeeded;
    std::uint64_t next;
    bool cycle;
    double in_secs;
  } cases[] = {
      {3, 4, true, 0, true, 86400}, {1, 4, true, 2, false, 0},  {1, 4, false, 2, false, 300},
      {0, 0, true, 0, true, 86400}, {0, 1, true, 0, true, 86400}, {std::numeric_limits<std::uint64_t>::max(), 5, true, 0, true, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " of " << c.count << " " << c.succeeded);
    const auto got = mailbox_probe_completion(c.index, c.count, c.succeeded);
    EXPECT_EQ(got.next_filter_index, c.next);
    EXPECT_EQ(got.completed_cycle, c.cycle);
    EXPECT_EQ(got.next_probe_in, secs(c.in_secs));
  }
  EXPECT_EQ(mailbox_probe_filter_index(7, 5), 2u);
  EXPECT_EQ(mailbox_probe_filter_index(0, 5), 0u);
  EXPECT_EQ(mailbox_probe_filter_index(4, 5), 4u);
}

TEST(MailboxProbe, DueOrderAndSelection) {
  const MonoTime now = std::chrono::steady_clock::now();
  discovery::RootOverlay roots{{"ws://b", {id_of(1), id_of(2)}}, {"ws://a", {id_of(1)}}, {"ws://c", {}},
                               {"ws://late", {}}, {"ws://ab", {}}};
  discovery::RepositoryOverlay repos{{"ws://a", {"30617:aa:x"}}, {"ws://early", {}}, {"ws://future", {}}};
  std::unordered_map<std::string, MonoTime> due_at{
      {"ws://early", now - 2s}, {"ws://late", now - 1s}, {"ws://future", now + 1s}};
  // Passed instants first, then the due-now relays by score (a and b tie
  // at 2: key order), then the zero scores by key, a prefix first.
  const std::vector<std::string> expected{"ws://early", "ws://late", "ws://a", "ws://b", "ws://ab", "ws://c"};
  const auto due = due_mailbox_relays(roots, repos, due_at, now);
  EXPECT_EQ(due, expected);

  EXPECT_EQ(select_due_mailbox_relay({}, {}), std::nullopt);
  EXPECT_EQ(select_due_mailbox_relay(due, {"ws://b", "ws://c"}), "ws://b");
  EXPECT_EQ(select_due_mailbox_relay(due, {"ws://other"}), "ws://early");
}

TEST(MailboxProbe, ScopeExpansionAndFiltersAreStable) {
  const std::unordered_map<pn::EventId, std::string> root_repositories{
      {id_of(1), "30617:aa:one"}, {id_of(2), "30617:aa:two"}, {id_of(3), "30617:aa:two"}};
  RepoCoordinates coordinates;
  RootEventIds roots;
  expand_mailbox_probe_scope({"30617:aa:two"}, {id_of(1)}, root_repositories, coordinates, roots);
  EXPECT_EQ(coordinates, (RepoCoordinates{"30617:aa:one", "30617:aa:two"}));
  // Roots of the input coordinates only, not of the expanded ones.
  EXPECT_EQ(roots, (RootEventIds{id_of(1), id_of(2), id_of(3)}));

  DescendantFrontier frontier;
  frontier.event_ids = {id_of(9)};
  const auto filters = mailbox_probe_filters(coordinates, roots, frontier);
  ASSERT_EQ(filters.size(), 6u);  // #a #A #q on coordinates, #e #E #q on ids
  std::vector<std::string> texts;
  for (const auto& f : filters) {
    texts.push_back(f.to_json());
    EXPECT_FALSE(f.since.has_value());
  }
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  bool frontier_asked = false;
  for (const auto& f : filters)
    if (auto e = f.tags.find('e'); e != f.tags.end()) frontier_asked = e->second.contains(id_of(9).hex());
  EXPECT_TRUE(frontier_asked);
  EXPECT_EQ(mailbox_probe_filters(coordinates, roots, frontier), filters);
  EXPECT_TRUE(mailbox_probe_filters({}, {}, {}).empty());

  EXPECT_TRUE(public_repository_mailbox_scope(true, {{key_of(1), {"30617:aa:one"}}}).empty());
  EXPECT_EQ(public_repository_mailbox_scope(false, {{key_of(1), {"30617:aa:one"}}}).size(), 1u);
}

TEST(Nip65Overlays, FallbackRelaysAndRepositoryRootsMerge) {
  EXPECT_EQ(parse_fallback_relays(" , ,ws://127.0.0.1:7001"), (std::unordered_set<std::string>{"ws://127.0.0.1:7001"}));
  EXPECT_EQ(parse_fallback_relays("ws://127.0.0.1:7001, WS://127.0.0.1:7001/").size(), 1u);
  EXPECT_TRUE(parse_fallback_relays("").empty());
  EXPECT_TRUE(parse_fallback_relays("not a url, http://127.0.0.1:1").empty());

  discovery::RootOverlay roots{{"ws://x", {id_of(7)}}};
  const discovery::RepositoryOverlay repositories{{"ws://r", {"30617:aa:one"}}, {"ws://x", {"30617:aa:none"}}};
  const std::unordered_map<pn::EventId, std::string> root_repositories{{id_of(1), "30617:aa:one"},
                                                                      {id_of(2), "30617:aa:one"},
                                                                      {id_of(3), "30617:aa:two"}};
  merge_repository_roots_into_mailbox_overlay(roots, repositories, root_repositories);
  EXPECT_EQ(roots, (discovery::RootOverlay{{"ws://x", {id_of(7)}}, {"ws://r", {id_of(1), id_of(2)}}}));
}

// ---- the paged fetch of one probe

struct Pages {
  // Each call answers with the next entry; past the end: no events.
  std::vector<platform::Result<std::vector<pn::Event>>> answers;
  std::size_t calls = 0;
};

MailboxPageFetch scripted(std::shared_ptr<Pages> pages) {
  return [pages](pn::Filter, std::optional<platform::Result<std::vector<pn::Event>>>& out) -> asio::awaitable<void> {
    const std::size_t at = pages->calls++;
    if (at < pages->answers.size()) out.emplace(pages->answers[at]);
    else out.emplace(std::vector<pn::Event>{});
    co_return;
  };
}

std::vector<pn::Event> notes(const pn::Keys& keys, int from, int count, pn::Timestamp at = 1000) {
  std::vector<pn::Event> out;
  for (int i = from; i < from + count; ++i)
    out.push_back(*pn::EventBuilder(1, std::to_string(i)).tags({{"a", "30617:aa:one"}}).created_at(at - i).sign(keys));
  return out;
}

pn::Filter probe_filter() {
  pn::Filter f;
  f.add_tag('a', "30617:aa:one");
  return f;
}

TEST(MailboxProbe, PagedFetchEndsDiscardsAndIsBounded) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    const auto keys = pn::Keys::generate();
    const std::string relay = "ws://127.0.0.1:7001";
    {
      SCOPED_TRACE("a first page with no events: success, empty");
      auto pages = std::make_shared<Pages>();
      FetchedEvents out;
      co_await fetch_mailbox_filter(scripted(pages), probe_filter(), relay, out);
      EXPECT_TRUE(std::holds_alternative<std::vector<pn::Event>>(out));
      EXPECT_TRUE(std::get<std::vector<pn::Event>>(out).empty());
      EXPECT_EQ(pages->calls, 1u);
    }
    {
      SCOPED_TRACE("an error on the second page discards the first");
      auto pages = std::make_shared<Pages>();
      pages->answers.push_back(notes(keys, 0, 100));
      pages->answers.push_back(platform::fail("Failed to fetch events: timed out"));
      FetchedEvents out;
      co_await fetch_mailbox_filter(scripted(pages), probe_filter(), relay, out);
      CO_ASSERT_TRUE(std::holds_alternative<std::string>(out));
      EXPECT_NE(std::get<std::string>(out).find("timed out"), std::string::npos);
      EXPECT_EQ(pages->calls, 2u);
    }
    {
      SCOPED_TRACE("a page of repeats only ends the paging; oldest first");
      auto pages = std::make_shared<Pages>();
      auto first = notes(keys, 0, 100);
      pages->answers.push_back(first);
      pages->answers.push_back(first);
      pages->answers.push_back(notes(keys, 100, 100));
      FetchedEvents out;
      co_await fetch_mailbox_filter(scripted(pages), probe_filter(), relay, out);
      CO_ASSERT_TRUE(std::holds_alternative<std::vector<pn::Event>>(out));
      const auto& events = std::get<std::vector<pn::Event>>(out);
      EXPECT_EQ(events.size(), 100u);
      EXPECT_EQ(pages->calls, 2u);
      EXPECT_TRUE(std::is_sorted(events.begin(), events.end(),
                                 [](const pn::Event& a, const pn::Event& b) { return a.created_at < b.created_at; }));
    }
    {
      SCOPED_TRACE("fresh full pages forever stop at the bound");
      ::vesk::testing::LogCapture logs;
      auto pages = std::make_shared<Pages>();
      for (int p = 0; p < 80; ++p) pages->answers.push_back(notes(keys, p * 100, 100, 100000));
      FetchedEvents out;
      co_await fetch_mailbox_filter(scripted(pages), probe_filter(), relay, out);
      CO_ASSERT_TRUE(std::holds_alternative<std::vector<pn::Event>>(out));
      EXPECT_EQ(std::get<std::vector<pn::Event>>(out).size(), kMaxMailboxProbeEvents);
      EXPECT_EQ(pages->calls, kMaxMailboxProbeEvents / 100);
      EXPECT_EQ(logs.count("Participant mailbox fetch reached its event bound; handing over what it found"), 1u);
    }
  });
}

// ---- the manager

struct Manager {
  std::unique_ptr<SyncManager> m;
  std::optional<SyncReceivers> rx;
  std::vector<std::string> recomputed;

  Manager() {
    SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    args.config.sync_recursive_descendant_limit = 500;
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    auto [tx, receivers] = make_sync_channels();
    m->nip65_result_tx = tx.nip65_result;
    m->mailbox_probe_tx = tx.mailbox_probe;
    rx.emplace(std::move(receivers));
    m->steps.recompute = [this](SyncManager&, std::string relay) -> asio::awaitable<void> {
      recomputed.push_back(std::move(relay));
      co_return;
    };
  }
};

// The inventory over the indexes the self-subscriber keeps: accepted roots
// and announcements give the participants (owners, listed maintainers, root
// authors), the policy's participant index gets them, and each is asked at
// the index relays (the configured ones that parse, and the bootstrap
// relay). Private mode leaves the repository scope empty but keeps the
// participants. An AddFilters forces the next inventory inside the interval.
TEST(Nip65Inventory, ParticipantsComeFromAcceptedRootsAndAnnouncements) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    for (const bool private_mode : {false, true}) {
      SCOPED_TRACE(private_mode ? "private" : "public");
      ::vesk::testing::LogCapture logs;
      Manager rig;
      auto& m = *rig.m;
      auto& d = m.nip65_discovery;
      m.config.private_mode = private_mode;
      m.database =
          std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(std::nullopt, pellam::MemoryOptions{}));
      m.participant_author_index = nostr::policy::ProactiveParticipantAuthorIndex::shared();
      m.config.user_index_relays = "ws://127.0.0.1:7100, not a relay";
      m.bootstrap_relay = "ws://127.0.0.1:7101";
      const auto owner = pn::Keys::generate(), maintainer = pn::Keys::generate(), author = pn::Keys::generate(),
                 held_author = pn::Keys::generate();
      const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
      const std::string held = "30617:" + owner.public_key().hex() + ":held";
      const pn::Event announcement =
          *pn::EventBuilder(30617, "")
               .tags({{"d", "repo"}, {"maintainers", maintainer.public_key().hex()}, {"relays", "ws://127.0.0.1:7200"}})
               .sign(owner);
      auto saved = co_await m.database->save_event(announcement);
      CO_ASSERT_TRUE(saved);
      {
        auto guard = co_await m.repository_index->lock.write();
        m.repository_index->value[coordinate] = RepoSyncNeeds{};
        m.repository_index->value[held].purgatory_only = true;
      }
      {
        auto guard = co_await m.root_event_index->lock.write();
        m.root_event_index->value[id_of(1)] = RootEventRecord{coordinate, id_of(1), author.public_key()};
        m.root_event_index->value[id_of(2)] = RootEventRecord{held, id_of(2), held_author.public_key()};
      }
      co_await m.schedule_nip65_discovery();
      const discovery::AuthorSet expected{owner.public_key(), maintainer.public_key(), author.public_key()};
      EXPECT_EQ(d.participant_authors, expected);
      EXPECT_TRUE(m.participant_author_index->contains(maintainer.public_key()));
      EXPECT_FALSE(m.participant_author_index->contains(held_author.public_key()));
      EXPECT_EQ(d.author_repositories.size(), private_mode ? 0u : 2u);
      EXPECT_EQ(d.root_repositories, (std::unordered_map<pn::EventId, std::string>{{id_of(1), coordinate}}));
      for (const auto& a : expected)
        EXPECT_EQ(d.author_query_relays.at(a), (discovery::RelayKeySet{"ws://127.0.0.1:7100", "ws://127.0.0.1:7101"}));
      EXPECT_EQ(logs.count("Reconciled proactive participant mailbox inventory root_count=1"), 1u);

      co_await m.schedule_nip65_discovery();
      EXPECT_EQ(logs.count("Reconciled proactive participant mailbox inventory"), 1u) << "within the interval";
      co_await m.handlers.discovery_after_add_filters(m);
      EXPECT_EQ(logs.count("Reconciled proactive participant mailbox inventory"), 2u);
    }
  });
}

// A store whose identity query (kinds 0 and 10002, as the inventory asks)
// is answered at once but, the first time, handed back only when released:
// the gathering then holds a snapshot that a later change can make stale.
// A hold that is never released ends after ten seconds, marked.
class HoldingStore final : public corvex::Corvex {
 public:
  explicit HoldingStore(corvex::SharedCorvex inner) : inner_(std::move(inner)) {}
  std::atomic<int> identity_queries{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> timed_out{false};

  std::string fmt() const override { return "HoldingStore"; }
  std::string_view backend() const override { return "in-memory"; }
  corvex::FeatureFlags features() const override { return inner_->features(); }
  asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const pn::Event& e) override {
    auto r = co_await inner_->save_event(e);
    co_return r;
  }
  asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(const pn::EventId& id) override {
    auto r = co_await inner_->check_id(id);
    co_return r;
  }
  asio::awaitable<corvex::Result<std::optional<pn::Event>>> event_by_id(const pn::EventId& id) override {
    auto r = co_await inner_->event_by_id(id);
    co_return r;
  }
  asio::awaitable<corvex::Result<std::size_t>> count(pn::Filter f) override {
    auto r = co_await inner_->count(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<corvex::Events>> query(pn::Filter f) override {
    const bool identity = f.kinds == std::optional<std::set<pn::Kind>>(std::set<pn::Kind>{0, 10002});
    auto r = co_await inner_->query(std::move(f));
    if (identity && identity_queries.fetch_add(1) == 0) {
      holding = true;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!release && std::chrono::steady_clock::now() < deadline) co_await connection_rig::pause(5ms);
      timed_out = !release;
      holding = false;
    }
    co_return r;
  }
  asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(pn::Filter f) override {
    auto r = co_await inner_->negentropy_items(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<void>> delete_events(pn::Filter f) override {
    auto r = co_await inner_->delete_events(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<void>> wipe() override {
    auto r = co_await inner_->wipe();
    co_return r;
  }

 private:
  corvex::SharedCorvex inner_;
};

// A running manager gathers the inventory without its mutex: while the
// store holds the gathering's identity query, another holder takes the
// mutex. A discovery result that puts the owner's newer relay list in place
// meanwhile makes the gathering stale: it is not installed (it would bring
// the older list back) but gathered again, and the fresh one is. An
// AddFilters that came while it gathered leaves the next inventory due, and
// the next pass runs it.
TEST(Nip65Inventory, ARunningManagerGathersWithoutItsMutexAndInstallsNoStaleGathering) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Manager rig;
    auto& m = *rig.m;
    auto store = std::make_shared<HoldingStore>(
        std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(std::nullopt, pellam::MemoryOptions{})));
    m.database = store;
    m.participant_author_index = nostr::policy::ProactiveParticipantAuthorIndex::shared();
    const std::string index = "ws://127.0.0.1:7100";
    m.config.user_index_relays = index;
    // At the bound of discovery connections nothing is registered: the
    // identity queries the inventory leads to stay out of the way.
    for (int i = 0; i < 16; ++i) m.nip65_discovery_connections.insert("ws://127.0.0.1:" + std::to_string(8000 + i));
    const auto owner = pn::Keys::generate();
    const pn::PublicKey x = owner.public_key();
    const std::string coordinate = "30617:" + x.hex() + ":repo";
    const pn::Event announcement = *pn::EventBuilder(30617, "").tags({{"d", "repo"}}).sign(owner);
    const pn::Event older = *pn::EventBuilder(10002, "").tags({{"r", "ws://127.0.0.1:7200"}}).created_at(1000).sign(owner);
    const pn::Event newer = *pn::EventBuilder(10002, "").tags({{"r", "ws://127.0.0.1:7300"}}).created_at(2000).sign(owner);
    for (const auto* event : {&announcement, &older}) {
      auto saved = co_await store->save_event(*event);
      CO_ASSERT_TRUE(saved);
    }
    {
      auto guard = co_await m.repository_index->lock.write();
      m.repository_index->value[coordinate] = RepoSyncNeeds{};
    }
    // The gathering task alone, without the upkeep's tasks.
    m.startup.start_periodic_tasks = nullptr;
    install_nip65_discovery(m);
    auto shared = std::make_shared<SharedSyncManager>(std::move(rig.m));
    platform::async::TaskGroup tasks(ex);
    auto [shutdown_tx, shutdown_rx] = platform::async::broadcast_channel<ShutdownSignal>(1);
    m.startup.start_periodic_tasks(shared, tasks, shutdown_tx);
    const auto inventories = [&] { return logs.count("Reconciled proactive participant mailbox inventory"); };

    {
      auto g = co_await shared->lock("test");
      co_await g->handlers.discovery_after_add_filters(*g);
    }
    const bool held = co_await eventually([&] { return store->holding || store->timed_out; });
    CO_ASSERT_TRUE(held);
    CO_ASSERT_FALSE_MSG(store->timed_out, "the gathering ran under the mutex");
    {
      auto g = co_await shared->lock("test");
      auto& d = g->nip65_discovery;
      EXPECT_TRUE(store->holding.load()) << "the mutex is free while the store holds the gathering";
      EXPECT_TRUE(d.participant_authors.empty()) << "nothing is installed before the gathering ends";
      // The owner, a participant already, has its newer list stored and
      // found by a discovery result.
      d.participant_authors = {x};
      auto saved = co_await store->save_event(newer);
      CO_ASSERT_TRUE(saved);
      Nip65DiscoveryResult result;
      result.relay = index;
      result.authors = {x};
      result.events = std::vector<pn::Event>{};
      d.author_queries_in_flight.insert({index, x});
      co_await g->handlers.nip65_discovery_result(*g, std::move(result));
      EXPECT_EQ(d.relay_lists.at(x).id, newer.id);
      co_await g->handlers.discovery_after_add_filters(*g);
      EXPECT_EQ(inventories(), 0u);
      store->release = true;
    }

    const bool installed = co_await eventually([&] { return inventories() == 1; });
    CO_ASSERT_TRUE(installed);
    {
      auto g = co_await shared->lock("test");
      auto& d = g->nip65_discovery;
      EXPECT_EQ(store->identity_queries.load(), 2) << "the stale gathering was gathered again";
      EXPECT_EQ(logs.count("Participant inventory gathered before a relay-list change; not installed"), 1u);
      EXPECT_EQ(d.participant_authors, discovery::AuthorSet{x});
      EXPECT_EQ(d.relay_lists.at(x).id, newer.id);
      EXPECT_EQ(d.author_query_relays.at(x), discovery::RelayKeySet{"ws://127.0.0.1:7300"});
      EXPECT_FALSE(d.next_inventory_at.has_value()) << "the AddFilters' inventory is still due";
      co_await g->upkeep.schedule_nip65_discovery(*g);
    }
    const bool again = co_await eventually([&] { return inventories() == 2; });
    EXPECT_TRUE(again);
    EXPECT_EQ(store->identity_queries.load(), 3);
    co_await tasks.shutdown();
  });
}

TEST(Nip65Overlays, InstallingRecomputesOnlyChangedInboxRelaysAndResetsChangedMailboxRelays) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    discovery::RootOverlay inbox{{"ws://a", {id_of(1)}}, {"ws://b", {id_of(2)}}};
    co_await m.install_nip65_inbox_overlay(inbox);
    EXPECT_EQ(rig.recomputed.size(), 2u);
    rig.recomputed.clear();
    co_await m.install_nip65_inbox_overlay(inbox);
    EXPECT_TRUE(rig.recomputed.empty());
    discovery::RootOverlay smaller{{"ws://a", {id_of(1)}}};
    co_await m.install_nip65_inbox_overlay(smaller);
    std::sort(rig.recomputed.begin(), rig.recomputed.end());
    EXPECT_EQ(rig.recomputed, (std::vector<std::string>{"ws://a", "ws://b"}));
    EXPECT_EQ(m.inbox_root_overlay, smaller);

    const MonoTime before = std::chrono::steady_clock::now();
    d.mailbox_probe_due_at["ws://gone"] = before;
    d.mailbox_probe_cursor["ws://gone"] = 4;
    m.install_nip65_mailbox_overlay({{"ws://r", {id_of(1)}}}, {{"ws://steady", {"30617:aa:one"}}});
    EXPECT_FALSE(d.mailbox_probe_due_at.contains("ws://gone"));
    EXPECT_FALSE(d.mailbox_probe_cursor.contains("ws://gone"));
    EXPECT_GE(d.mailbox_probe_due_at.at("ws://r"), before);
    EXPECT_EQ(d.mailbox_probe_cursor.at("ws://r"), 0u);

    // ws://r changes while backing off: due instant and cursor stay; the
    // unchanged relay keeps its own.
    const MonoTime later = before + 1h;
    d.mailbox_probe_due_at["ws://r"] = later;
    d.mailbox_probe_cursor["ws://r"] = 3;
    d.mailbox_failure_delay["ws://r"] = 600s;
    d.mailbox_probe_due_at["ws://steady"] = later;
    d.mailbox_probe_cursor["ws://steady"] = 2;
    m.install_nip65_mailbox_overlay({{"ws://r", {id_of(1), id_of(2)}}}, {{"ws://steady", {"30617:aa:one"}}});
    EXPECT_EQ(d.mailbox_probe_due_at.at("ws://r"), later);
    EXPECT_EQ(d.mailbox_probe_cursor.at("ws://r"), 3u);
    EXPECT_EQ(d.mailbox_probe_due_at.at("ws://steady"), later);
    EXPECT_EQ(d.mailbox_probe_cursor.at("ws://steady"), 2u);
  });
}

TEST(MailboxProbe, DeferralNeverBringsAProbeForward) {
  NormalMode normal;
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    d.mailbox_root_overlay["ws://r"] = {};
    const MonoTime now = std::chrono::steady_clock::now();
    d.mailbox_probe_due_at["ws://r"] = now + 1h;
    m.defer_mailbox_relay("ws://r");
    EXPECT_EQ(d.mailbox_probe_due_at.at("ws://r"), now + 1h);
    d.mailbox_probe_due_at["ws://r"] = now;
    m.defer_mailbox_relay("ws://r");
    EXPECT_GE(d.mailbox_probe_due_at.at("ws://r"), now + 300s);
    EXPECT_LT(d.mailbox_probe_due_at.at("ws://r"), now + 301s);
    m.defer_mailbox_relay("ws://out");
    EXPECT_FALSE(d.mailbox_probe_due_at.contains("ws://out"));
    co_return;
  });
}

TEST(MailboxProbe, AStaleResultChangesNothing) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Manager rig;
    auto& d = rig.m->nip65_discovery;
    d.mailbox_root_overlay["ws://r"] = {};
    MailboxProbeResult result;
    result.relay = "ws://r";
    result.filter_count = 4;
    result.events = std::vector<pn::Event>{};
    co_await rig.m->handle_mailbox_probe_result(std::move(result));
    EXPECT_EQ(logs.count("Ignoring stale participant mailbox result"), 1u);
    EXPECT_TRUE(d.mailbox_probe_cursor.empty());
    EXPECT_TRUE(d.mailbox_probe_due_at.empty());
  });
}

TEST(MailboxProbe, ResultsMoveTheCursorAndBackOff) {
  NormalMode normal;
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    const std::string relay = "ws://127.0.0.1:7001";
    d.mailbox_root_overlay[relay] = {};
    auto deliver = [&](std::size_t index, bool ok) -> asio::awaitable<void> {
      d.mailbox_probes_in_flight.insert(relay);
      MailboxProbeResult result;
      result.relay = relay;
      result.filter_index = index;
      result.filter_count = 4;
      if (ok) result.events = std::vector<pn::Event>{};
      else result.events = std::string("timed out");
      co_await m.handle_mailbox_probe_result(std::move(result));
    };
    MonoTime now = std::chrono::steady_clock::now();
    co_await deliver(1, false);
    EXPECT_EQ(d.mailbox_probe_cursor.at(relay), 2u);
    EXPECT_GE(d.mailbox_probe_due_at.at(relay), now + 300s);
    now = std::chrono::steady_clock::now();
    co_await deliver(2, false);
    EXPECT_EQ(d.mailbox_probe_cursor.at(relay), 3u);
    EXPECT_GE(d.mailbox_probe_due_at.at(relay), now + 600s);
    EXPECT_LT(d.mailbox_probe_due_at.at(relay), now + 601s);
    now = std::chrono::steady_clock::now();
    co_await deliver(3, true);
    EXPECT_EQ(d.mailbox_probe_cursor.at(relay), 0u);
    EXPECT_GE(d.mailbox_probe_due_at.at(relay), now + 86400s);
    EXPECT_FALSE(d.mailbox_failure_delay.contains(relay));
    EXPECT_TRUE(d.mailbox_probes_in_flight.empty());
  });
}

// A probe's start without a usable connection: a refused target waits a
// refresh interval; a relay without a connection is registered as a
// discovery connection while fewer than the bound are open, and deferred
// either way.
TEST(MailboxProbe, StartingWithoutAConnectionRegistersWithinTheBoundAndDefers) {
  NormalMode normal;
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    const std::string refused = "ws://127.0.0.1:7001", relay = "ws://127.0.0.1:7002";
    d.mailbox_root_overlay[refused] = {id_of(1)};
    d.mailbox_root_overlay[relay] = {id_of(1)};
    m.rejected_outbound_targets.insert(refused);
    const MonoTime now = std::chrono::steady_clock::now();
    const bool refused_started = co_await m.start_mailbox_probe(refused, now);
    EXPECT_FALSE(refused_started);
    EXPECT_EQ(d.mailbox_probe_due_at.at(refused), now + 86400s);
    EXPECT_TRUE(m.connections.empty());

    for (int i = 0; i < 16; ++i) m.nip65_discovery_connections.insert("ws://127.0.0.1:" + std::to_string(8000 + i));
    const bool at_bound = co_await m.start_mailbox_probe(relay, now);
    EXPECT_FALSE(at_bound);
    EXPECT_FALSE(m.connections.contains(relay));
    EXPECT_GE(d.mailbox_probe_due_at.at(relay), now + 300s);

    m.nip65_discovery_connections.erase("ws://127.0.0.1:8000");
    d.mailbox_probe_due_at.erase(relay);
    const bool below = co_await m.start_mailbox_probe(relay, now);
    EXPECT_FALSE(below);
    EXPECT_TRUE(m.connections.contains(relay));
    EXPECT_TRUE(m.nip65_discovery_connections.contains(relay));
    EXPECT_GE(d.mailbox_probe_due_at.at(relay), now + 300s);
    EXPECT_TRUE(d.mailbox_probes_in_flight.empty());
  });
}

// The checker's step starts nothing while 32 probes run, and one start
// (here: a registration, the relay having no connection) at 31.
TEST(MailboxProbe, TheCheckerStartsNothingWhileThirtyTwoRun) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    const std::string relay = "ws://127.0.0.1:7002";
    d.mailbox_root_overlay[relay] = {id_of(1)};
    for (int i = 0; i < 32; ++i) d.mailbox_probes_in_flight.insert("ws://127.0.0.1:" + std::to_string(9000 + i));
    co_await m.schedule_mailbox_probe();
    EXPECT_FALSE(m.connections.contains(relay));
    EXPECT_FALSE(d.mailbox_probe_due_at.contains(relay));
    d.mailbox_probes_in_flight.erase("ws://127.0.0.1:9000");
    co_await m.schedule_mailbox_probe();
    EXPECT_TRUE(m.connections.contains(relay));
    EXPECT_TRUE(d.mailbox_probe_due_at.contains(relay));
  });
}

// Two relays refused at registration sort before the one that may be
// registered: the refusals do not hold discovery up.
TEST(Nip65Dispatch, ARefusedRegistrationDoesNotBlockDiscoveryAndConnectionsAreBounded) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    m.config.sync_plus_enabled = true;
    d.next_inventory_at = std::chrono::steady_clock::now() + 1h;
    const std::string refused = "ws://127.0.0.1:7001", private_service = "ws://127.0.0.1:7002",
                      open = "ws://127.0.0.1:7003";
    m.rejected_outbound_targets.insert(refused);
    m.private_service_relays.insert(private_service);
    d.author_query_relays[key_of(1)] = {refused, private_service, open};

    for (int i = 0; i < 16; ++i) m.nip65_discovery_connections.insert("ws://127.0.0.1:" + std::to_string(8000 + i));
    co_await m.schedule_nip65_discovery();
    EXPECT_TRUE(m.connections.empty()) << "at the bound nothing new is registered";

    m.nip65_discovery_connections.erase("ws://127.0.0.1:8000");
    co_await m.schedule_nip65_discovery();
    EXPECT_TRUE(m.connections.contains(open));
    EXPECT_FALSE(m.connections.contains(refused));
    EXPECT_FALSE(m.connections.contains(private_service));
    EXPECT_TRUE(m.nip65_discovery_connections.contains(open));
    EXPECT_TRUE(d.author_queries_in_flight.empty());
  });
}

TEST(Nip65Dispatch, NothingRunsWithSyncPlusOff) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    m.config.sync_plus_enabled = false;
    m.nip65_discovery.author_query_relays[key_of(1)] = {"ws://127.0.0.1:7003"};
    m.nip65_discovery.mailbox_root_overlay["ws://127.0.0.1:7004"] = {id_of(1)};
    co_await m.schedule_nip65_discovery();
    co_await m.schedule_mailbox_probe();
    EXPECT_TRUE(m.connections.empty());
    EXPECT_FALSE(m.nip65_discovery.next_inventory_at.has_value());
    EXPECT_TRUE(m.nip65_discovery.mailbox_probes_in_flight.empty());
  });
}

// 150 authors due at one connected relay: the 100 smallest keys with
// limit 200 first, the other 50 once that result is handled.
TEST(Nip65Dispatch, AtMostOneHundredAuthorsPerQueryAndOneQueryAtATime) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    auto relay = scripted_relay::ScriptedRelay::create();
    RelayConnection connection = connection_rig::on(ex, relay);
    auto connected = co_await connection.connect(2);
    CO_ASSERT_TRUE(connected);
    const std::string key = connection_rig::kUrl;
    m.connections.emplace(key, connection);
    d.next_inventory_at = std::chrono::steady_clock::now() + 1h;
    for (int i = 150; i > 0; --i) {
      d.participant_authors.insert(key_of(i));
      d.author_query_relays[key_of(i)] = {key};
    }
    co_await m.schedule_nip65_discovery();
    EXPECT_EQ(d.author_queries_in_flight.size(), 100u);
    // A second pass while one query runs dispatches nothing.
    co_await m.schedule_nip65_discovery();
    const bool first_seen = co_await eventually([&] { return relay->reqs().size() == 1; });
    CO_ASSERT_TRUE(first_seen);
    auto first = relay->reqs()[0];
    CO_ASSERT_EQ(first.filters.size(), 1u);
    EXPECT_EQ(first.filters[0].authors->size(), 100u);
    EXPECT_EQ(*first.filters[0].limit, 200u);
    EXPECT_EQ(*first.filters[0].kinds, (std::set<pn::Kind>{0, 10002}));
    EXPECT_TRUE(first.filters[0].authors->contains(key_of(1)));
    EXPECT_FALSE(first.filters[0].authors->contains(key_of(101)));

    std::optional<Nip65DiscoveryResult> result;
    const bool arrived = co_await eventually([&] {
      if (!result) result = rig.rx->nip65_result.try_recv();
      return result.has_value();
    });
    CO_ASSERT_TRUE(arrived);
    EXPECT_EQ(result->authors.size(), 100u);
    co_await m.handle_nip65_discovery_result(std::move(*result));
    EXPECT_EQ(d.author_queries_in_flight.size(), 50u);
    const bool second_seen = co_await eventually([&] { return relay->reqs().size() == 2; });
    CO_ASSERT_TRUE(second_seen);
    EXPECT_EQ(relay->reqs()[1].filters[0].authors->size(), 50u);
    EXPECT_EQ(*relay->reqs()[1].filters[0].limit, 100u);
    // The first hundred wait at that relay now.
    EXPECT_FALSE(d.author_query_due(key, key_of(1), std::chrono::steady_clock::now()));
    co_await connection.disconnect();
  });
}

TEST(Nip65Retirement, OnlyIdleDiscoveryOnlyRelaysAreRetired) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    const MonoTime now = std::chrono::steady_clock::now();
    const std::string relay = "ws://127.0.0.1:7001";
    struct Case {
      const char* name;
      std::function<void()> arrange;
      bool retired;
    } cases[] = {
        {"not discovery-only", [&] { m.nip65_discovery_connections.erase(relay); }, false},
        {"a recorded failure", [&] { m.health_tracker->record_failure(relay); }, false},
        {"a query in flight", [&] {
           d.author_query_relays[key_of(1)] = {relay};
           d.author_query_due_at[{relay, key_of(1)}] = now + 1h;
           d.author_queries_in_flight.insert({relay, key_of(1)});
         }, false},
        {"a query due", [&] { d.author_query_relays[key_of(1)] = {relay}; }, false},
        {"a probe in flight", [&] { d.mailbox_probes_in_flight.insert(relay); }, false},
        {"a probe due", [&] { d.mailbox_root_overlay[relay] = {}; }, false},
        {"nothing due", [&] {
           d.author_query_relays[key_of(1)] = {relay};
           d.author_query_due_at[{relay, key_of(1)}] = now + 1h;
           d.mailbox_root_overlay[relay] = {};
           d.mailbox_probe_due_at[relay] = now + 24h;
         }, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      d = Nip65DiscoveryState{};
      m.health_tracker->forget_relay(relay);
      m.nip65_discovery_connections.insert(relay);
      c.arrange();
      const std::size_t before = logs.count("Retiring idle NIP-65 control-plane connection");
      co_await m.retire_idle_nip65_discovery_source(relay);
      EXPECT_EQ(logs.count("Retiring idle NIP-65 control-plane connection") - before, c.retired ? 1u : 0u);
    }
  });
}

// A result's stored relay lists: a successful query without a list makes a
// thread participant a fallback author; a stored list moves the author's
// queries from the index relays to its outbox relays and sets its inbox and
// mailbox relays; a list no newer than the one held changes nothing; a
// failure backs the source off and adds no fallback author.
TEST(Nip65Result, StoredRelayListsMoveAuthorsOffTheIndexRelays) {
  NormalMode normal;
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Manager rig;
    auto& m = *rig.m;
    auto& d = m.nip65_discovery;
    m.database = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(std::nullopt, pellam::MemoryOptions{}));
    m.config.sync_plus_enabled = false;  // the follow-up pass stays out of the way
    const std::string index = "ws://127.0.0.1:7100", outbox = "ws://127.0.0.1:7200", inbox = "ws://127.0.0.1:7201",
                      kept = "ws://127.0.0.1:7300";
    m.config.user_index_relays = index;
    const auto owner = pn::Keys::generate();
    const pn::PublicKey x = owner.public_key();
    d.participant_authors = {x};
    d.thread_author_roots[x] = {id_of(1)};
    d.author_query_relays[x] = {index, kept};
    auto answer = [&](bool ok) -> asio::awaitable<void> {
      Nip65DiscoveryResult result;
      result.relay = index;
      result.authors = {x};
      if (ok) result.events = std::vector<pn::Event>{};
      else result.events = std::string("timed out before complete EOSE");
      d.author_queries_in_flight.insert({index, x});
      co_await m.handle_nip65_discovery_result(std::move(result));
    };

    MonoTime now = std::chrono::steady_clock::now();
    co_await answer(false);
    EXPECT_TRUE(d.fallback_authors.empty());
    EXPECT_TRUE(d.author_queries_in_flight.empty());
    EXPECT_GE(d.discovery_source_backoff.at(index).retry_at, now + 300s);
    EXPECT_EQ(logs.count("NIP-65 identity query failed; backing off this discovery source"), 1u);

    co_await answer(true);
    EXPECT_TRUE(d.fallback_authors.contains(x));
    EXPECT_FALSE(d.discovery_source_backoff.contains(index));
    EXPECT_GE(d.author_query_due_at.at({index, x}), now + 300s);
    EXPECT_LT(d.author_query_due_at.at({index, x}), now + 301s);

    const pn::Event list = *pn::EventBuilder(10002, "")
                                .tags({{"r", outbox, "write"}, {"r", inbox, "read"}})
                                .created_at(1000)
                                .sign(owner);
    auto saved = co_await m.database->save_event(list);
    CO_ASSERT_TRUE(saved);
    co_await answer(true);
    EXPECT_FALSE(d.fallback_authors.contains(x));
    EXPECT_EQ(d.relay_lists.at(x).id, list.id);
    EXPECT_EQ(d.author_query_relays.at(x), (discovery::RelayKeySet{outbox, kept}));
    EXPECT_EQ(d.author_inbox_relays.at(x), (discovery::RelayKeySet{inbox}));
    EXPECT_EQ(d.author_mailbox_relays.at(x), (discovery::RelayKeySet{outbox, inbox}));
    EXPECT_EQ(logs.count("Updated proactive participant mailbox coverage from NIP-65"), 2u);
    // The thread participant's mailbox relays now carry its root.
    EXPECT_TRUE(d.mailbox_root_overlay.at(outbox).contains(id_of(1)));

    // A held list that is newer keeps its place.
    const pn::Event newer = *pn::EventBuilder(10002, "").tags({{"r", kept}}).created_at(2000).sign(owner);
    d.relay_lists.insert_or_assign(x, newer);
    d.author_query_relays[x] = {kept};
    co_await answer(true);
    EXPECT_EQ(d.relay_lists.at(x).id, newer.id);
    EXPECT_EQ(d.author_query_relays.at(x), (discovery::RelayKeySet{kept}));
    EXPECT_EQ(logs.count("Updated proactive participant mailbox coverage from NIP-65"), 2u);
  });
}

}  // namespace
}  // namespace vesk::sync
