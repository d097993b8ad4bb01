// Stock git pushes through the front door with the push handler installed,
// into a thin view of its family.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/async/timer.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "src/git/names.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/git/push/receive_pack.hpp"
#include "src/http/server.hpp"
#include "src/metrics/metrics.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/front_door_server.hpp"
#include "tests/support/git_http_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace gh = vesk::git::handlers;
namespace pn = platform::nostr;
using asio::ip::tcp;
using vesk::git::authorization::AuthorizationResult;
using vesk::git::protocol::PktLine;
using vesk::testing::git;
using vesk::testing::TempDir;

namespace {

const std::string kZero(40, '0');

std::string pkt(std::string_view payload) { return PktLine::data(payload).encode(); }

// What the server's authorization and promotion would do, scripted.
struct Rig {
  std::mutex mu;
  std::function<AuthorizationResult(const gh::PushAuthorizationRequest&)> decide;  // guarded by mu
  std::chrono::milliseconds promotion_time{0};  // guarded by mu
  std::vector<gh::NewGitDataRequest> processed;  // guarded by mu

  void set_promotion_time(std::chrono::milliseconds t) {
    std::lock_guard lock(mu);
    promotion_time = t;
  }

  static AuthorizationResult accept(std::vector<std::string> pending = {}) {
    AuthorizationResult r;
    r.authorized = true;
    r.reason = "Authorized by state event in purgatory";
    r.pending = std::move(pending);
    return r;
  }
};

gh::ReceivePackServices services_for(std::shared_ptr<Rig> rig) {
  gh::ReceivePackServices s;
  s.authorize = [rig](gh::PushAuthorizationRequest req)
      -> asio::awaitable<std::expected<AuthorizationResult, std::string>> {
    std::lock_guard lock(rig->mu);
    if (!rig->decide) co_return Rig::accept();
    co_return rig->decide(req);
  };
  s.normalize = [](std::string_view body, const vesk::git::receive_pack_plan::RefMap&) { return std::string(body); };
  s.process_new_git_data = [rig](gh::NewGitDataRequest req)
      -> asio::awaitable<std::expected<gh::NewGitDataResult, std::string>> {
    std::chrono::milliseconds takes;
    {
      std::lock_guard lock(rig->mu);
      takes = rig->promotion_time;
    }
    co_await platform::async::sleep_for(takes);
    std::lock_guard lock(rig->mu);
    rig->processed.push_back(std::move(req));
    co_return gh::NewGitDataResult{};
  };
  s.keepalive_period = std::chrono::milliseconds(300);
  return s;
}

// Every *.lock file below `dir`.
std::vector<std::string> lock_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".lock") out.push_back(it->path().string());
  return out;
}

struct PushServer {
  TempDir data;
  std::string npub;
  std::filesystem::path view;
  std::filesystem::path family;
  std::shared_ptr<Rig> rig = std::make_shared<Rig>();
  vesk::metrics::Registry registry;
  vesk::metrics::Metrics metrics = vesk::metrics::Metrics::create_in(registry, 100, std::nullopt);
  std::optional<vesk::testing::FrontDoorServer> front;
  unsigned short port = 0;

  PushServer() {
    npub = pn::encode_npub(pn::Keys::generate().public_key());
    view = *vesk::git::resolve_repo_path(data.path, npub, "demo");
    vesk::git::storage::LocalGitStorage storage(data.path);
    auto key = *vesk::git::storage::FamilyKey::sha1("demo");
    auto made = storage.create_thin_view(key, view);
    EXPECT_TRUE(made) << made.error().display();
    family = storage.family_repo_path(key);

    vesk::http::GitRouteContext ctx;
    ctx.git_data_path = data.path;
    ctx.metrics = metrics;
    ctx.receive_pack = gh::make_receive_pack_handler(services_for(rig));
    front.emplace(vesk::testing::git_front_door(std::move(ctx)), 4);
    port = front->port;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/demo.git"; }
  std::string path(std::string_view rest) const { return "/" + npub + "/demo.git/" + std::string(rest); }

  using ClientRun = vesk::testing::GitClientRun;
  static ClientRun client(const std::filesystem::path& dir, std::vector<std::string> args) {
    return vesk::testing::git_client(dir, std::move(args), "0");
  }

  bhttp::response<bhttp::string_body> post(const std::string& body) {
    return vesk::testing::http_request(port, bhttp::verb::post, path("git-receive-pack"), body,
                                       {{"Content-Type", "application/x-git-receive-pack-request"}});
  }
};

// A working repository with `n` commits on main.
struct Work {
  TempDir dir;
  explicit Work(int n) {
    git(dir.path, {"init", "--quiet", "--initial-branch=main", "."});
    for (int i = 0; i < n; ++i) commit("w" + std::to_string(i));
  }
  std::string commit(const std::string& text) {
    std::ofstream(dir.path / "file.txt") << text << "\n";
    git(dir.path, {"add", "file.txt"});
    git(dir.path, {"commit", "--quiet", "-m", text.substr(0, 20)});
    return head();
  }
  std::string head() { return git(dir.path, {"rev-parse", "HEAD"}); }
  // A pack of everything reachable from `tip` and not from `base`.
  std::string pack(const std::string& tip, const std::string& base) {
    platform::process::Command cmd("git", {"pack-objects", "--stdout", "--revs", "--quiet"});
    cmd.cwd = dir.path;
    auto r = platform::process::run_capture(cmd, tip + "\n^" + base + "\n");
    EXPECT_TRUE(r && r->status.success());
    return r ? r->stdout_data : std::string();
  }
};

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(GitPushIntegration, AcceptedPushLandsInTheFamilyAndIsProcessedBeforeTheReport) {
  PushServer server;
  Work work(3);
  const std::string tip = work.head();
  auto push = PushServer::client(work.dir.path, {"push", server.url(), "main"});
  ASSERT_TRUE(push.ok) << push.err;
  {
    // Promotion ran to its end before git saw the report.
    std::lock_guard lock(server.rig->mu);
    ASSERT_EQ(server.rig->processed.size(), 1u);
    EXPECT_EQ(server.rig->processed[0].pushed_commits, std::set<std::string>{tip});
    EXPECT_EQ(server.rig->processed[0].view, server.view);
  }
  auto ls = PushServer::client(work.dir.path, {"ls-remote", server.url()});
  ASSERT_TRUE(ls.ok) << ls.err;
  EXPECT_NE(ls.out.find(tip + "\trefs/heads/main"), std::string::npos) << ls.out;

  // The objects went into the family, which now keeps the tip alive.
  EXPECT_TRUE(vesk::git::oid_exists(server.family, tip));
  EXPECT_EQ(git(server.view, {"count-objects"}).substr(0, 9), "0 objects");
  EXPECT_NE(git(server.family, {"for-each-ref", "refs/quorl/retained/"}).find(tip), std::string::npos);
  EXPECT_NE(git(server.family, {"for-each-ref", "refs/quorl/bases/"}).find(tip), std::string::npos);
  EXPECT_FALSE(vesk::git::staging::is_staged(server.view));

  // An update on top goes the same way.
  const std::string next = work.commit("more");
  auto again = PushServer::client(work.dir.path, {"push", server.url(), "main"});
  ASSERT_TRUE(again.ok) << again.err;
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), next);
  EXPECT_NE(server.metrics.render().find("operation=\"push\",status=\"success\""), std::string::npos);
}

TEST(GitPushIntegration, PushesRestingOnHeldEventsAreStagedInTheView) {
  PushServer server;
  const std::string pr_ref = "refs/nostr/" + std::string(64, 'e');
  server.rig->decide = [pr_ref](const gh::PushAuthorizationRequest&) { return Rig::accept({pr_ref}); };
  Work work(2);
  auto push = PushServer::client(work.dir.path, {"push", server.url(), "main:" + pr_ref});
  ASSERT_TRUE(push.ok) << push.err;
  EXPECT_EQ(git(server.view, {"rev-parse", pr_ref}), work.head());
  // git wrote into the view's own objects, not into the family, and the
  // view waits in the staging registry for the event.
  EXPECT_FALSE(vesk::git::oid_exists(server.family, work.head()));
  EXPECT_TRUE(vesk::git::oid_exists(server.view, work.head()));
  EXPECT_TRUE(vesk::git::staging::is_staged(server.view));

  // A later push to the still-staged view is staged too, though nothing in
  // it is pending.
  server.rig->decide = nullptr;
  const std::string next = work.commit("later");
  auto later = PushServer::client(work.dir.path, {"push", server.url(), "main"});
  ASSERT_TRUE(later.ok) << later.err;
  EXPECT_TRUE(vesk::git::staging::is_staged(server.view));
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), next);
}

TEST(GitPushIntegration, RefusalsReachTheClientAsOneErrLine) {
  {
    PushServer server;
    server.rig->decide = [](const auto&) { return AuthorizationResult::denied("No state events in purgatory"); };
    Work work(1);
    auto push = PushServer::client(work.dir.path, {"push", server.url(), "main"});
    EXPECT_FALSE(push.ok);
    EXPECT_NE(push.err.find("authorisation failed: No state events in purgatory"), std::string::npos) << push.err;
    EXPECT_TRUE(vesk::git::list_refs(server.view)->empty());
    EXPECT_FALSE(vesk::git::oid_exists(server.family, work.head()));
    std::lock_guard lock(server.rig->mu);
    EXPECT_TRUE(server.rig->processed.empty());
  }

  // The raw answer: status 200, the result type, one ERR packet on channel 3
  // for a side-band client and bare for the others.
  PushServer server;
  server.rig->decide = [](const auto&) { return AuthorizationResult::denied("nope"); };
  // The probe before a large push has nothing to refuse: it is answered as
  // git would answer it, and no push is counted.
  auto probe = server.post("0000");
  EXPECT_EQ(probe.result_int(), 200);
  EXPECT_EQ(probe.body(), "");
  EXPECT_EQ(server.metrics.render().find("operation=\"push\""), std::string::npos);
  const std::string cmd = kZero + " " + std::string(40, 'a') + " refs/heads/main";
  auto side = server.post(pkt(cmd + '\0' + "report-status side-band-64k\n") + "0000");
  EXPECT_EQ(side.result_int(), 200);
  EXPECT_EQ(side[bhttp::field::content_type], "application/x-git-receive-pack-result");
  EXPECT_EQ(side.body(), pkt("\x03" "ERR authorisation failed: nope\n"));
  auto bare = server.post(pkt(cmd + '\0' + "report-status\n") + "0000");
  EXPECT_EQ(bare.body(), pkt("ERR authorisation failed: nope\n"));
  // Megabytes of pack behind the refused commands: the server reads them
  // to the end, so the client sees the answer rather than a reset.
  auto large = server.post(pkt(cmd + '\0' + "report-status\n") + "0000" + std::string(6 << 20, 'p'));
  EXPECT_EQ(large.result_int(), 200);
  EXPECT_EQ(large.body(), pkt("ERR authorisation failed: nope\n"));
  EXPECT_NE(server.metrics.render().find("operation=\"push\",status=\"error\""), std::string::npos);
}

TEST(GitPushIntegration, SidebandClientsHearKeepalivesWhileThePushIsFinalized) {
  PushServer server;
  server.rig->set_promotion_time(std::chrono::milliseconds(1400));
  Work work(1);
  auto push = PushServer::client(work.dir.path, {"push", server.url(), "main"});
  ASSERT_TRUE(push.ok) << push.err;
  // 300 ms apart during 1.4 s: a few lines, however slow the machine.
  EXPECT_GE(count(push.err, "QUORL is finalizing the push"), 2u) << push.err;

  // A client without side-band gets only its report.
  const std::string base = work.head();
  const std::string next = work.commit("plain");
  auto raw = server.post(pkt(base + " " + next + " refs/heads/main" + '\0' + "report-status\n") + "0000" +
                         work.pack(next, base));
  EXPECT_EQ(raw.result_int(), 200);
  EXPECT_EQ(raw.body(), pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000");
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), next);
}

TEST(GitPushIntegration, RequestsWithNothingForGitAreAnsweredFromThePlan) {
  PushServer server;
  Work work(1);
  ASSERT_TRUE(PushServer::client(work.dir.path, {"push", server.url(), "main"}).ok);
  const std::string tip = work.head();
  {
    std::lock_guard lock(server.rig->mu);
    server.rig->processed.clear();
  }
  // The probe that git sends before a large push.
  auto probe = server.post("0000");
  EXPECT_EQ(probe.result_int(), 200);
  EXPECT_EQ(probe.body(), "");

  // A retried push: main already at the tip, and a ref deleted already.
  auto retried = server.post(pkt(kZero + " " + tip + " refs/heads/main" + '\0' + "report-status side-band-64k\n") +
                             pkt(tip + " " + kZero + " refs/heads/gone\n") + "0000");
  EXPECT_EQ(retried.result_int(), 200);
  const std::string inner = pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + pkt("ok refs/heads/gone\n") + "0000";
  EXPECT_EQ(retried.body(), pkt("\x01" + inner) + "0000");
  std::lock_guard lock(server.rig->mu);
  EXPECT_TRUE(server.rig->processed.empty());
}

TEST(GitPushIntegration, ConcurrentPushesToOneIdentifierNeverCorruptRefs) {
  PushServer server;
  Work base(1);
  ASSERT_TRUE(PushServer::client(base.dir.path, {"push", server.url(), "main"}).ok);
  // Two clients build different commits on the same base.
  std::vector<std::unique_ptr<TempDir>> clones;
  std::vector<std::string> tips;
  for (int i = 0; i < 2; ++i) {
    clones.push_back(std::make_unique<TempDir>());
    git(clones.back()->path, {"clone", "--quiet", base.dir.path.string(), "c"});
    auto dir = clones.back()->path / "c";
    std::ofstream(dir / "file.txt") << "client " << i << "\n";
    git(dir, {"commit", "--quiet", "-am", "client " + std::to_string(i)});
    tips.push_back(git(dir, {"rev-parse", "HEAD"}));
  }
  server.rig->set_promotion_time(std::chrono::milliseconds(200));
  std::vector<PushServer::ClientRun> runs(2);
  std::vector<std::thread> pushers;
  for (int i = 0; i < 2; ++i)
    pushers.emplace_back([&, i] { runs[i] = PushServer::client(clones[i]->path / "c", {"push", server.url(), "main"}); });
  for (auto& t : pushers) t.join();

  EXPECT_EQ(int(runs[0].ok) + int(runs[1].ok), 1) << runs[0].err << "\n---\n" << runs[1].err;
  const std::string main = git(server.view, {"rev-parse", "refs/heads/main"});
  for (int i = 0; i < 2; ++i)
    if (runs[i].ok) EXPECT_EQ(main, tips[i]);
  EXPECT_TRUE(lock_files(server.view).empty());
  EXPECT_TRUE(lock_files(server.family).empty());
  git(server.view, {"fsck", "--no-progress"});
}

TEST(GitPushIntegration, PushCutOffMidBodyLeavesNoLockAndNoHalfWrittenRef) {
  PushServer server;
  Work work(1);
  ASSERT_TRUE(PushServer::client(work.dir.path, {"push", server.url(), "main"}).ok);
  const std::string before = git(server.view, {"rev-parse", "refs/heads/main"});
  for (int i = 0; i < 20; ++i) work.commit("bulk " + std::to_string(i) + " " + platform::random_alnum(20000));
  const std::string next = work.head();
  const std::string body = pkt(before + " " + next + " refs/heads/main" + '\0' + "report-status side-band-64k\n") +
                           "0000" + work.pack(next, before);
  {
    // Announce the whole body, send half of it, and go away.
    asio::io_context cio;
    tcp::socket sock(cio);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    std::string head = "POST " + server.path("git-receive-pack") +
                       " HTTP/1.1\r\nHost: relay.test\r\nContent-Type: application/x-git-receive-pack-request\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(sock, asio::buffer(head + body.substr(0, body.size() / 2)));
    sock.close();
  }
  // Whatever the server made of the cut request, main did not move and no
  // lock stayed behind; the next full push takes the lease and lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), before);
  auto push = PushServer::client(work.dir.path, {"push", server.url(), "main"});
  ASSERT_TRUE(push.ok) << push.err;
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), next);
  EXPECT_TRUE(lock_files(server.view).empty());
  EXPECT_TRUE(lock_files(server.family).empty());
}

}  // namespace

namespace {

// The quarantine directories git receive-pack makes for an incoming pack.
bool has_incoming_objects(const std::filesystem::path& repo) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(repo / "objects", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().find("incoming-") != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(GitPushIntegration, GitUnpacksWhileTheClientIsStillSending) {
  PushServer server;
  Work work(1);
  ASSERT_TRUE(PushServer::client(work.dir.path, {"push", server.url(), "main"}).ok);
  const std::string before = work.head();
  for (int i = 0; i < 10; ++i) work.commit("bulk " + std::to_string(i) + " " + platform::random_alnum(20000));
  const std::string next = work.head();
  const std::string body = pkt(before + " " + next + " refs/heads/main" + '\0' + "report-status\n") + "0000" +
                           work.pack(next, before);

  asio::io_context cio;
  tcp::socket sock(cio);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  const std::string head = "POST " + server.path("git-receive-pack") +
                           " HTTP/1.1\r\nHost: relay.test\r\nContent-Type: application/x-git-receive-pack-request\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::size_t half = body.size() / 2;
  asio::write(sock, asio::buffer(head + body.substr(0, half)));
  // git is already taking the pack in, with half of it still to come.
  bool started = false;
  for (int i = 0; i < 400 && !started; ++i) {
    started = has_incoming_objects(server.family);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(started);
  asio::write(sock, asio::buffer(body.substr(half)));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000");
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), next);
}

// A pack git refuses at its header: git answers and exits without reading
// the megabytes behind it. The client still gets the report, and the
// connection is not cut while it sends.
TEST(GitPushIntegration, GitThatStopsReadingEarlyStillAnswersTheClient) {
  PushServer server;
  Work work(1);
  const std::string tip = work.head();
  std::string junk(6 * 1024 * 1024, 'j');
  auto res = server.post(pkt(kZero + " " + tip + " refs/heads/main" + '\0' + "report-status\n") + "0000" + "NOPE" + junk);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_NE(res.body().find("ng refs/heads/main unpacker error"), std::string::npos) << res.body();
  EXPECT_TRUE(vesk::git::list_refs(server.view)->empty());
  // The server goes on serving pushes.
  auto push = PushServer::client(work.dir.path, {"push", server.url(), "main"});
  ASSERT_TRUE(push.ok) << push.err;
  EXPECT_EQ(git(server.view, {"rev-parse", "refs/heads/main"}), tip);
}
