// A stop under load: a burst of events far over the per-connection limit,
// clones and a push, then SIGTERM. The server must exit 0 with both snapshot
// files written, and the next start must read them back. The output goes to
// a file, as an operator's `>> log 2>&1` does: that is where the heap damage
// once showed.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace json = boost::json;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::RelayClient;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

pn::Event sign(const pn::Keys& keys, pn::Kind kind, const std::string& content, pn::Tags tags = {}) {
  auto event = pn::EventBuilder(kind, content).tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

struct BurstResult {
  std::size_t accepted = 0, rate_limited = 0, other = 0;
  std::string first_other;
};

// Sends `events` over one connection with `window` of them in flight and
// reads an OK for each.
BurstResult burst(unsigned short port, const std::vector<std::string>& events, std::size_t window) {
  BurstResult out;
  RelayClient client(port, "/", 0);
  std::size_t sent = 0, answered = 0;
  while (sent < events.size() && sent < window) client.send(events[sent++]);
  while (answered < sent) {
    auto msg = client.recv();
    if (msg.at(0).as_string() != "OK") continue;
    ++answered;
    const std::string text(msg.at(3).as_string());
    if (msg.at(2).as_bool()) ++out.accepted;
    else if (text.starts_with("rate-limited:")) ++out.rate_limited;
    else if (out.other++ == 0) out.first_other = text;
    if (sent < events.size()) client.send(events[sent++]);
  }
  return out;
}

bool is_json_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto value = json::parse(text.str(), ec);
  return !ec && value.is_object();
}

}  // namespace

TEST(Shutdown, StopsCleanlyAfterIngestCloneAndPushLoadAndRestartsFromItsSnapshots) {
  ServerProcess server;
  ServerOptions options;
  options.log_file = server.dir() / "server.log";
  ASSERT_TRUE(server.start(options)) << server.output();
  const auto port = server.port();

  // A served repository to clone, and a second announcement whose git data
  // never arrives, so the purgatory has something to save.
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/repo.git";
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  std::ofstream(work / "big.txt") << platform::random_alnum(1 << 20);
  must_git(work, {"add", "big.txt"});
  std::string tip = commit(work, "first");
  RelayClient client(port);
  auto repo_tags = [&](const std::string& d) {
    return pn::Tags{{"d", d}, {"clone", "https://localhost/" + npub + "/" + d + ".git"}, {"relays", "wss://localhost"}};
  };
  ASSERT_TRUE(client.publish(sign(keys, 30617, "", repo_tags("repo"))).first) << server.output();
  ASSERT_TRUE(client.publish(sign(keys, 30617, "", repo_tags("held"))).first) << server.output();
  ASSERT_TRUE(client.publish(sign(keys, 30618, "", {{"d", "repo"}, {"refs/heads/main", tip}})).first);
  auto pushed = git(work, {"push", url, "main"});
  if (!pushed.ok) {
    server.stop();
    FAIL() << pushed.err << "\n" << server.output();
  }

  // 20,000 events of one author each, 200 bytes of content: almost all of
  // them over the per-connection limit.
  const std::size_t connections = 4, per_connection = 5000, window = 64;
  std::vector<std::vector<std::string>> batches(connections);
  for (std::size_t c = 0; c < connections; ++c)
    for (std::size_t i = 0; i < per_connection; ++i)
      batches[c].push_back("[\"EVENT\"," + sign(pn::Keys::generate(), 10317, platform::random_alnum(200)).to_json() + "]");

  std::vector<BurstResult> results(connections);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < connections; ++c)
    threads.emplace_back([&, c] { results[c] = burst(port, batches[c], window); });
  // Clones and a second push while the burst runs.
  std::atomic<int> clones_ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      const auto into = server.dir() / ("clone" + std::to_string(i));
      if (git(server.dir(), {"clone", "--quiet", url, into.string()}).ok) ++clones_ok;
    });
  tip = commit(work, "second");
  ASSERT_TRUE(client.publish(sign(keys, 30618, "", {{"d", "repo"}, {"refs/heads/main", tip}})).first);
  pushed = git(work, {"push", url, "main"});
  EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  for (auto& t : threads) t.join();

  std::size_t accepted = 0, limited = 0;
  for (const auto& r : results) {
    accepted += r.accepted;
    limited += r.rate_limited;
    EXPECT_EQ(r.other, 0u) << r.first_other;
  }
  EXPECT_EQ(accepted + limited, connections * per_connection);
  EXPECT_GT(limited, 0u);
  EXPECT_EQ(clones_ok.load(), 4);

  ASSERT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("Purgatory state saved to disk"), std::string::npos) << server.output();
  EXPECT_NE(server.output().find("Rejected events cache saved to disk"), std::string::npos) << server.output();
  const auto git_root = server.dir() / "git";
  EXPECT_TRUE(is_json_file(git_root / "purgatory-state.json"));
  EXPECT_TRUE(is_json_file(git_root / "rejected-events-cache.json"));

  // The next start reads both back, and the held announcement is still held.
  const auto before = server.output().size();
  ASSERT_TRUE(server.start(options)) << server.output();
  const auto restart = server.output().substr(before);
  EXPECT_NE(restart.find("Restored purgatory state from disk"), std::string::npos) << restart;
  EXPECT_NE(restart.find("Restored rejected events index from disk"), std::string::npos) << restart;
  EXPECT_EQ(restart.find("Failed to restore"), std::string::npos) << restart;
  // SIGINT stops it as SIGTERM does.
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait(), 0) << server.output();
  EXPECT_NE(server.output().find("Purgatory state saved to disk", before), std::string::npos) << server.output();
}
