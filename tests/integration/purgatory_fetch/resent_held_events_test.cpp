// Copies of held events do not make the server fetch again. B holds three
// repositories whose clone hosts count requests and answer 404: one sent
// once by a client, one whose announcement and state a client sends again
// every 200 ms, and one whose announcement and state a relay B syncs from
// sends again every 200 ms. Each re-sent repository's host is asked no more
// often than the one sent once, B writes no INFO line per copy, and once
// the hosts serve the data (passed through to A, which has it) the next
// fetch that falls due promotes all three.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/clone_host.hpp"
#include "support/eventually.hpp"
#include "support/relay_client.hpp"
#include "support/repeating_relay.hpp"
#include "support/signed_event.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::testing::CloneHost;
using vesk::testing::eventually;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::sign;

constexpr auto kResendEvery = 200ms;

// The INFO lines of `out` that name `needle`.
std::size_t info_lines_naming(const std::string& out, const std::string& needle) {
  std::istringstream lines(out);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" INFO ") != std::string::npos && line.find(needle) != std::string::npos) ++n;
  return n;
}

struct Repo {
  std::string id;
  CloneHost host;
  pn::Event state, first, second;
};

// A client that sends `events` again and again until stopped, and checks
// every answer. A connection takes 60 events a minute, so it takes a new
// one before the old one runs out.
class Resender {
 public:
  Resender(unsigned short port, std::vector<pn::Event> events)
      : thread_([this, port, events = std::move(events)] {
          std::optional<RelayClient> client;
          int on_connection = 0;
          while (!stop_) {
            if (!client || on_connection >= 50) {
              client.emplace(port);
              on_connection = 0;
            }
            for (const auto& e : events) {
              auto answer = client->publish(e);
              ++on_connection;
              if (!answer.first || answer.second != "duplicate: in purgatory") {
                std::lock_guard lk(mu_);
                unexpected_.push_back(answer.second);
              }
              ++sent_;
            }
            std::this_thread::sleep_for(kResendEvery);
          }
        }) {}
  ~Resender() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }
  std::vector<std::string> unexpected() {
    std::lock_guard lk(mu_);
    return unexpected_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::mutex mu_;
  std::vector<std::string> unexpected_;  // guarded by mu_
  std::thread thread_;
};

TEST(ResentHeldEvents, CopiesFromAClientOrARelayDoNotMakeTheServerFetchAgain) {
  RigServer a, b;
  ASSERT_TRUE(a.bind() && b.bind());
  ASSERT_TRUE(a.start()) << a.output();
  const pn::Keys owner = pn::Keys::generate();
  const std::string npub = pn::encode_npub(owner.public_key());
  const auto now = static_cast<pn::Timestamp>(std::time(nullptr));

  Repo repos[3];
  Repo& once = repos[0];
  Repo& resent = repos[1];
  Repo& relayed = repos[2];
  once.id = "once";
  resent.id = "resent";
  relayed.id = "relayed";

  // A has each repository: an announcement of its own, the state, the commit.
  for (auto& r : repos) {
    const auto work = a.process().dir() / ("work-" + r.id);
    vesk::testing::init_work_tree(work);
    const std::string tip = vesk::testing::commit(work, "first " + r.id);
    r.state = sign(owner, 30618, {{"d", r.id}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, now - 20);
    // Older than B's versions, which it would otherwise replace wherever
    // the two meet.
    const auto listing = sign(owner, 30617, vesk::testing::announcement_listing(owner, r.id, {&a}).tags, now - 30);
    const auto failed = vesk::testing::host_repository(a, owner, r.id, listing, r.state, work);
    ASSERT_TRUE(failed.empty()) << failed << "\n" << a.output();
  }

  // B's announcements list B and the repository's clone host; the relayed
  // one also lists the relay that keeps sending it and its state.
  vesk::testing::RepeatingRelay relay(kResendEvery);
  auto announce = [&](Repo& r, pn::Timestamp at, const std::vector<std::string>& extra_relays) {
    pn::Tag relays{"relays", b.relay_url()};
    relays.insert(relays.end(), extra_relays.begin(), extra_relays.end());
    return sign(owner, 30617,
                {{"d", r.id},
                 {"clone", "http://" + b.address() + "/" + npub + "/" + r.id + ".git",
                  r.host.url("/" + npub + "/" + r.id + ".git")},
                 relays},
                at);
  };
  for (Repo* r : {&once, &resent}) {
    r->first = announce(*r, now - 10, {});
    r->second = announce(*r, now - 5, {});
  }
  relayed.first = announce(relayed, now - 10, {relay.url()});
  relay.set_events({relayed.first, relayed.state});

  ASSERT_TRUE(b.start()) << b.output();
  RelayClient client(b.port());
  // A newer announcement while the state is held queues the fetch at once.
  for (Repo* r : {&once, &resent})
    for (const pn::Event* e : {&r->first, &r->state, &r->second}) {
      auto held = client.publish(*e);
      ASSERT_TRUE(held.first) << held.second << "\n" << b.output();
      EXPECT_TRUE(held.second.starts_with("purgatory: ")) << held.second;
    }
  // B takes the relay on for the held announcement; the state it serves is
  // held from there and queued at once.
  {
    auto held = client.publish(relayed.first);
    ASSERT_TRUE(held.first) << held.second << "\n" << b.output();
  }
  Resender resender(b.port(), {resent.second, resent.state});

  for (Repo* r : {&once, &resent, &relayed})
    ASSERT_TRUE(eventually([&] { return r->host.requests() >= 1; }, 60s)) << r->id << "\n" << b.output();
  // Forty copies of each road's events reach B, about eight seconds' worth:
  // within the first backoff (20 s) the repository sent once is asked once.
  const std::string series =
      "vesk_sync_hydration_events_total{relay=\"" + relay.url() + "\",phase=\"stream\",outcome=\"purgatory\"}";
  ASSERT_TRUE(eventually(
      [&] { return resender.sent() >= 40 && vesk::testing::metric_value(b.metrics(), series) >= 40; }, 120s))
      << resender.sent() << " " << b.metrics();
  const int asked_once = once.host.requests();
  const int asked_resent = resent.host.requests();
  const int asked_relayed = relayed.host.requests();

  EXPECT_EQ(resender.unexpected(), std::vector<std::string>{});
  EXPECT_GE(asked_once, 1);
  EXPECT_LE(asked_resent, asked_once + 1) << b.output();
  EXPECT_LE(asked_relayed, asked_once + 1) << b.output();
  // Each announcement was held once; no copy wrote an INFO line.
  const std::string out = b.output();
  EXPECT_EQ(info_lines_naming(out, "Added announcement to purgatory"), 5u) << out;
  for (const pn::Event* e : {&resent.second, &resent.state, &relayed.first, &relayed.state})
    EXPECT_LE(info_lines_naming(out, e->id.hex()), 2u) << e->id.hex() << "\n" << out;
  // The relay's copies were passed over before the policy: at most the
  // first state, which this road held, was judged.
  for (const pn::Event* e : {&relayed.first, &relayed.state})
    EXPECT_LE(b.process().child().count("Event accepted without main-database persistence event_id=\"" +
                                        e->id.hex() + "\""),
              1u)
        << out;

  // The hosts serve the data now: the next fetch due promotes everything,
  // while the copies go on.
  for (auto& r : repos) r.host.forward_to(a.port());
  for (auto& r : repos) {
    const pn::Event& announced = &r == &relayed ? r.first : r.second;
    const std::string state_filter = R"({"kinds":[30618],"#d":[")" + r.id + R"("]})";
    const std::string announcement_filter = R"({"kinds":[30617],"#d":[")" + r.id + R"("]})";
    EXPECT_TRUE(eventually(
        [&] {
          return client.ids(state_filter) == std::vector<std::string>{r.state.id.hex()} &&
                 client.ids(announcement_filter) == std::vector<std::string>{announced.id.hex()};
        },
        90s))
        << r.id << "\n" << b.output();
  }

  resender.stop();
  relay.repeat(false);
  EXPECT_EQ(b.stop(), 0) << b.output();
  EXPECT_EQ(a.stop(), 0) << a.output();
}

}  // namespace
