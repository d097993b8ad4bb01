// History: thread events A held before B knew their repository reach B
// through B's historic sync of that repository on A, page by page where B
// asks by plain REQ, and B ends with what A holds. A page that cannot move
// back (a full page of one second) ends the paging instead of asking for
// the same page forever.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "support/relay_client.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::SyncRig;
using vesk::testing::sign;

// The number of events of `filter` that `server` holds, by COUNT (which no
// filter limit caps).
std::uint64_t count_on(RigServer& server, const std::string& filter) {
  RelayClient client(server.port());
  client.send(R"(["COUNT","n",)" + filter + "]");
  for (;;) {
    auto msg = client.recv();
    if (msg.at(0).as_string() == "COUNT") return msg.at(2).as_object().at("count").to_number<std::uint64_t>();
    if (msg.at(0).as_string() == "CLOSED") return 0;
  }
}

// Publishes `events` on `server` through parallel sessions of at most 50
// events each (a relay takes 60 per connection and minute); the number it
// accepted.
std::size_t publish_in_sessions(RigServer& server, const std::vector<pn::Event>& events) {
  constexpr std::size_t kPerSession = 50;
  constexpr std::size_t kSenders = 6;
  std::atomic<std::size_t> accepted{0};
  std::vector<std::thread> senders;
  for (std::size_t sender = 0; sender < kSenders; ++sender)
    senders.emplace_back([&, sender] {
      for (std::size_t from = sender * kPerSession; from < events.size(); from += kSenders * kPerSession) {
        RelayClient client(server.port(), "/", 60);
        for (std::size_t i = from; i < std::min(from + kPerSession, events.size()); ++i)
          if (client.publish(events[i]).first) ++accepted;
      }
    });
  for (auto& t : senders) t.join();
  return accepted.load();
}

struct HistoryCase {
  const char* name;
  bool negentropy_disabled;
  std::size_t replies;
  // All replies carry one created_at; else each its own second.
  bool one_second;
  // A's VESK_RELAY_FILTER_LIMIT; empty for its default.
  const char* a_filter_limit;
};

// The case's name stands for it in test names and messages.
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class SyncHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(SyncHistory, RepliesAHeldBeforeBKnewTheRepositoryReachBByHistoricSync) {
  const HistoryCase c = GetParam();
  SyncRig rig;
  std::map<std::string, std::string> a_settings;
  if (*c.a_filter_limit) a_settings["VESK_RELAY_FILTER_LIMIT"] = c.a_filter_limit;
  ASSERT_TRUE(rig.a.start(a_settings)) << rig.a.output();

  // A hosts the repository, which lists B too, with an issue and its replies.
  const auto owner = pn::Keys::generate();
  const std::string failed = vesk::testing::publish_repository(rig.a, owner, "repo", {&rig.a, &rig.b});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.a.output();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  const pn::Timestamp base = static_cast<pn::Timestamp>(std::time(nullptr)) - 2 * c.replies - 60;
  const auto issue = sign(pn::Keys::generate(), 1621, {{"a", coordinate}, {"subject", "bug"}}, base);
  // One author each: replies of one second differ by their author only.
  std::vector<pn::Event> replies;
  for (std::size_t i = 0; i < c.replies; ++i)
    replies.push_back(sign(pn::Keys::generate(), 1622, {{"e", issue.id.hex()}, {"a", coordinate}},
                           c.one_second ? base + 1 : base + 1 + static_cast<pn::Timestamp>(i)));
  {
    RelayClient on_a(rig.a.port());
    auto sent = on_a.publish(issue);
    ASSERT_TRUE(sent.first) << sent.second << "\n" << rig.a.output();
  }
  ASSERT_EQ(publish_in_sessions(rig.a, replies), c.replies) << rig.a.output();
  const std::string thread = R"({"kinds":[1622],"#e":[")" + issue.id.hex() + R"("]})";
  ASSERT_EQ(count_on(rig.a, thread), c.replies);

  // B learns of the repository from A only now: its bootstrap brings the
  // announcement, its git data comes from A, and A becomes a target for it.
  auto b_settings = SyncRig::bootstrap_from(rig.a);
  b_settings["VESK_SYNC_DISABLE_NEGENTROPY"] = c.negentropy_disabled ? "true" : "false";
  ASSERT_TRUE(rig.b.start(b_settings)) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.shows("Promoted announcement from purgatory to database")) << rig.b.output();
  ASSERT_TRUE(rig.b.shows("Processing AddFilters for new items relay=\"" + relay + "\" new_full_repos=1"))
      << rig.b.output();

  const std::string paged = "Grouped subscription hit pagination threshold, fetching next page relay=\"" + relay + "\"";
  const std::string stepped = "Page did not advance; stepping past one second relay=\"" + relay + "\"";
  if (!c.one_second) {
    std::uint64_t on_b = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         on_b < c.replies && std::chrono::steady_clock::now() < deadline;) {
      ::usleep(200 * 1000);
      on_b = count_on(rig.b, thread);
    }
    EXPECT_EQ(on_b, count_on(rig.a, thread)) << rig.b.output() << rig.a.output();
    // The repository's batch went the way B's setting says: a plain REQ
    // pages through A's limit of 500, a reconciliation names every id.
    const std::string method = c.negentropy_disabled ? "ReqEose" : "Negentropy";
    EXPECT_TRUE(rig.b.confirms_repository_from(relay, method))
        << rig.b.output();
    if (c.negentropy_disabled) {
      EXPECT_GE(rig.b.process().child().count(paged), 2u) << rig.b.output();
    }
    EXPECT_EQ(rig.b.output().find(stepped), std::string::npos) << rig.b.output();
  } else {
    // A serves 100 of that second's 150 replies whatever `until` a page
    // names: the next page steps past the second, so paging ends, and the
    // batch counts as failed, the rest of the second being out of reach of
    // a REQ. B holds what A served: the same 100 each time, A ordering
    // events of one second by id.
    ASSERT_TRUE(rig.b.shows(stepped, std::chrono::seconds(60))) << rig.b.output();
    ASSERT_TRUE(rig.b.shows("Batch failed - will transition to ConnectedHistoricSyncFailures instead of Connected "
                            "relay=\"" + relay + "\""))
        << rig.b.output();
    EXPECT_TRUE(rig.b.shows("Historic sync complete - transitioned to ConnectedHistoricSyncFailures status relay=\"" +
                            relay + "\""))
        << rig.b.output();
    // A full first page, then the one that could not move back: each batch
    // that met the second asked for one page after it, not for the same
    // page again.
    const auto steps = rig.b.process().child().count(stepped);
    EXPECT_EQ(rig.b.process().child().count(paged), 2 * steps) << rig.b.output();
    EXPECT_EQ(count_on(rig.b, thread), std::stoull(c.a_filter_limit)) << rig.b.output();
  }

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SyncHistory,
    ::testing::Values(HistoryCase{"ReconciledWithNegentropy", false, 1200, false, ""},
                      HistoryCase{"PagedByReq", true, 1200, false, ""},
                      HistoryCase{"OneSecondBeyondTheFilterLimit", true, 150, true, "100"}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

}  // namespace
