// Pushes to contributor repositories through the running binary with stock
// git: only refs/nostr/<event id> is taken, each ref is checked against its
// pull-request event before and after git runs, an early ref holds the id
// for its own repository, and a repository left without refs goes.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "support/cut_pushes.hpp"
#include "support/git_http_client.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

const ServerOptions kEnabled{{{"VESK_QUORL06_ENABLE", "true"}}, {}, {}, std::nullopt};

pn::Event sign(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, std::string content = "") {
  auto event = pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// One server with an announced repository "repo", and a contributor with a
// work tree.
struct Scene {
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  fs::path work;
  std::string base_tip;

  explicit Scene(const ServerOptions& options = kEnabled) {
    EXPECT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    // The owner's repository, accepted: announced, its state published and
    // its commit pushed.
    base_tip = commit(work, "base");
    Client client(server.port());
    const std::string npub = pn::encode_npub(owner.public_key());
    auto announced = client.publish(sign(owner, 30617,
                                         {{"d", "repo"},
                                          {"clone", "https://localhost/" + npub + "/repo.git"},
                                          {"relays", "wss://localhost"}}));
    EXPECT_TRUE(announced.first) << announced.second << "\n" << server.output();
    auto stated = client.publish(
        sign(owner, 30618, {{"d", "repo"}, {"refs/heads/main", base_tip}, {"HEAD", "ref: refs/heads/main"}}));
    EXPECT_TRUE(stated.first) << stated.second << "\n" << server.output();
    auto pushed = git(work, {"push", owner_url(), "main"});
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  }

  std::string owner_url() const {
    return base() + "/" + pn::encode_npub(owner.public_key()) + "/repo.git";
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string prs_url(const pn::Keys& who) const { return base() + "/prs/" + pn::encode_npub(who.public_key()) + "/repo.git"; }
  fs::path prs_path(const pn::Keys& who) const { return server.dir() / "git" / "prs" / who.public_key().hex() / "repo.git"; }

  // A pull request of `who` for `commit`, naming the contributor endpoint.
  pn::Event pull_request(const pn::Keys& who, const std::string& tip, std::string content = "pr") const {
    return sign(who, 1618,
                {{"a", "30617:" + owner.public_key().hex() + ":repo"},
                 {"c", tip},
                 {"clone", "https://localhost/prs/" + pn::encode_npub(who.public_key()) + "/repo.git"}},
                std::move(content));
  }

  vesk::testing::GitRun push(const pn::Keys& who, const std::string& refspec) {
    return git(work, {"push", "--porcelain", prs_url(who), refspec});
  }

  // The object id of `ref` in the contributor repository of `who`; empty
  // when it is not there.
  std::string ref_of(const pn::Keys& who, const std::string& ref) { return remote_ref(prs_url(who), ref); }
  std::string owner_ref(const std::string& ref) { return remote_ref(owner_url(), ref); }
  std::string remote_ref(const std::string& url, const std::string& ref) {
    auto r = git(work, {"ls-remote", url, ref});
    auto out = r.out;
    return out.substr(0, out.find('\t'));
  }
};

std::string nostr_ref(const pn::Event& e) { return "refs/nostr/" + e.id.hex(); }

}  // namespace

TEST(ContributorPush, AnEarlyRefWaitsForItsEventAndHoldsTheIdForItsRepository) {
  Scene s;
  const std::string tip = commit(s.work, "early");
  const auto pr = s.pull_request(s.contributor, tip);

  auto pushed = s.push(s.contributor, "HEAD:" + nostr_ref(pr));
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, nostr_ref(pr)), tip);
  EXPECT_TRUE(fs::exists(s.prs_path(s.contributor) / "HEAD"));

  // The placeholder belongs to this contributor repository: the same id
  // pushed under another submitter is refused before anything is created.
  const auto other = pn::Keys::generate();
  auto stolen = s.push(other, "HEAD:" + nostr_ref(pr));
  EXPECT_FALSE(stolen.ok);
  EXPECT_NE(stolen.err.find("QUORL-06: ref " + nostr_ref(pr) + " pre-registered under a different /prs/ scope (" +
                            s.contributor.public_key().hex() + "/repo)"),
            std::string::npos)
      << stolen.err;
  EXPECT_FALSE(fs::exists(s.prs_path(other)));

  Client client(s.server.port());
  auto published = client.publish(pr);
  EXPECT_TRUE(published.first) << published.second << "\n" << s.server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[1618]})"), std::vector<std::string>{pr.id.hex()});
  EXPECT_EQ(s.ref_of(s.contributor, nostr_ref(pr)), tip);
  // Published after its push: the pull request is mirrored into the
  // announced repository at once.
  EXPECT_EQ(s.owner_ref(nostr_ref(pr)), tip) << s.server.output();
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

TEST(ContributorPush, APublishedEventDecidesWhatMayBePushedUnderItsId) {
  Scene s;
  const std::string tip = commit(s.work, "published first");
  const auto pr = s.pull_request(s.contributor, tip);
  Client client(s.server.port());
  auto published = client.publish(pr);
  ASSERT_TRUE(published.first) << published.second << "\n" << s.server.output();
  // An event of the same id space that names no clone URL of this endpoint.
  const auto unnamed = sign(s.contributor, 1618, {{"a", "30617:" + s.owner.public_key().hex() + ":repo"}, {"c", tip}});
  (void)client.publish(unnamed);
  const std::string wrong = commit(s.work, "something else");
  const auto other = pn::Keys::generate();

  const struct {
    const char* what;
    const pn::Keys& who;
    std::string refspec;
    std::string reason;
  } refused[] = {
      {"another commit", s.contributor, wrong + ":" + nostr_ref(pr),
       "PR event " + pr.id.hex() + " specifies commit " + tip + ", but push contains " + wrong},
      {"another submitter", other, tip + ":" + nostr_ref(pr),
       "PR event " + pr.id.hex() + " is signed by " + s.contributor.public_key().hex() +
           " which does not match /prs/ submitter " + other.public_key().hex()},
      {"no clone tag naming the endpoint", s.contributor, tip + ":" + nostr_ref(unnamed),
       "has no `clone` tag naming this relay's /prs/" + pn::encode_npub(s.contributor.public_key()) + "/repo.git endpoint"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = s.push(c.who, c.refspec);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("QUORL-06: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.prs_path(c.who)));
  }

  EXPECT_EQ(s.owner_ref(nostr_ref(pr)), "");
  auto pushed = s.push(s.contributor, tip + ":" + nostr_ref(pr));
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, nostr_ref(pr)), tip);
  // Pushed after its event: mirrored before the push's report ends.
  EXPECT_EQ(s.owner_ref(nostr_ref(pr)), tip) << s.server.output();
  // The ref of a stored event cannot be deleted or moved by a push.
  auto deleted = s.push(s.contributor, ":" + nostr_ref(pr));
  EXPECT_FALSE(deleted.ok);
  EXPECT_NE(deleted.err.find("specifies commit " + tip + ", but push contains " + std::string(40, '0')),
            std::string::npos)
      << deleted.err;
  EXPECT_EQ(s.ref_of(s.contributor, nostr_ref(pr)), tip);
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

TEST(ContributorPush, RefsOutsideRefsNostrAreRefusedBeforeAnythingExists) {
  Scene s;
  commit(s.work, "stray");
  const std::string good = "HEAD:refs/nostr/" + std::string(64, 'a');
  const struct {
    std::vector<std::string> refspecs;
    std::string reason;
  } cases[] = {
      {{"HEAD:refs/heads/main"}, "ref refs/heads/main is outside refs/nostr/"},
      {{"HEAD:refs/nostr/" + std::string(64, 'A')},
       "event-id segment of refs/nostr/" + std::string(64, 'A') + " is not lowercase hex"},
      {{"HEAD:refs/nostr/" + std::string(63, 'a')},
       "event-id segment of refs/nostr/" + std::string(63, 'a') + " is 63 chars, expected 64"},
      // One bad ref refuses the whole push.
      {{good, "HEAD:refs/tags/v1"}, "ref refs/tags/v1 is outside refs/nostr/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args{"push", s.prs_url(s.contributor)};
    args.insert(args.end(), c.refspecs.begin(), c.refspecs.end());
    auto r = git(s.work, args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("QUORL-06: only pushes to refs/nostr/<event-id> are accepted (" + c.reason + ")"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(s.server.dir() / "git" / "prs"));
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

TEST(ContributorPush, DeletingTheLastRefRemovesTheRepository) {
  Scene s;
  const std::string tip = commit(s.work, "short-lived");
  const std::string ref = "refs/nostr/" + s.pull_request(s.contributor, tip).id.hex();
  ASSERT_TRUE(s.push(s.contributor, "HEAD:" + ref).ok) << s.server.output();
  ASSERT_TRUE(fs::exists(s.prs_path(s.contributor)));

  auto deleted = s.push(s.contributor, ":" + ref);
  EXPECT_TRUE(deleted.ok) << deleted.err << "\n" << s.server.output();
  // The early push was staged: the staging worker settles the view first
  // and then removes it.
  bool removed = false;
  for (int i = 0; i < 200 && !removed; ++i) {
    removed = !fs::exists(s.prs_path(s.contributor));
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(removed) << s.server.output();
  // The next push starts afresh.
  auto again = s.push(s.contributor, "HEAD:" + ref);
  ASSERT_TRUE(again.ok) << again.err << "\n" << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, ref), tip);
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

namespace {

std::string pkt(std::string_view payload) { return vesk::git::protocol::PktLine::data(payload).encode(); }

// Sends a whole push request and goes away without reading the answer:
// closing abortively (a reset) or with a plain close.
void push_and_vanish(unsigned short port, const std::string& target, const std::string& body, bool reset) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: relay.test\r\n"
                        "Content-Type: application/x-git-receive-pack-request\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(sock, asio::buffer(request));
  if (reset) {
    // Late enough for the server to have taken the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sock.set_option(asio::socket_base::linger(true, 0));
  }
  sock.close();
}

}  // namespace

TEST(ContributorPush, AClientThatGoesAwayLeavesAValidatedRefWithItsPlaceholderOrNoRef) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Scene s(ServerOptions{{{"VESK_QUORL06_ENABLE", "true"}, {"VESK_LOG_LEVEL", "debug"}}, {}, {}, std::nullopt});
    const std::string tip = commit(s.work, reset ? "gone hard" : "gone");
    const std::string ref = "refs/nostr/" + s.pull_request(s.contributor, tip).id.hex();
    platform::process::Command pack("git", {"pack-objects", "--stdout", "--revs"});
    pack.cwd = s.work;
    auto packed = platform::process::run_capture(pack, tip + "\n");
    ASSERT_TRUE(packed && packed->status.success());
    const std::string body =
        pkt(std::string(40, '0') + " " + tip + " " + ref + std::string("\0report-status side-band-64k\n", 29)) +
        "0000" + packed->stdout_data;
    push_and_vanish(s.server.port(), "/prs/" + pn::encode_npub(s.contributor.public_key()) + "/repo.git/git-receive-pack",
                    body, reset);

    // The push ran to its end on the server.
    ASSERT_TRUE(s.server.child().wait_until([](const std::string& out) {
      return out.find("/prs/ git-receive-pack stream completed successfully") != std::string::npos ||
             out.find("/prs/ git-receive-pack stopped") != std::string::npos;
    })) << s.server.output();
    // Either the ref is there, at the pushed commit, with this repository's
    // placeholder (another submitter cannot take the id), or it is not
    // there at all.
    const auto other = pn::Keys::generate();
    bool settled = false;
    for (int i = 0; i < 100 && !settled; ++i) {
      const std::string at = s.ref_of(s.contributor, ref);
      if (at.empty()) {
        settled = !fs::exists(s.prs_path(s.contributor)) || git(s.work, {"ls-remote", s.prs_url(s.contributor)}).out.empty();
      } else {
        EXPECT_EQ(at, tip);
        auto stolen = s.push(other, tip + ":" + ref);
        settled = !stolen.ok && stolen.err.find("pre-registered under a different /prs/ scope") != std::string::npos;
      }
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(settled) << s.server.output();
    EXPECT_EQ(s.server.stop(), 0);
  }
}

TEST(ContributorPush, GitsOwnRefusalReachesTheClientAsOneErrLineAndPushesAreCounted) {
  Scene s;
  const std::string target = "/prs/" + pn::encode_npub(s.contributor.public_key()) + "/repo.git/git-receive-pack";
  // A second command that our reading takes but git does not: git stops
  // with exit code 128 before it writes anything.
  const std::string body = pkt(std::string(40, '0') + " " + std::string(40, '1') + " refs/nostr/" + std::string(64, 'e') +
                               std::string("\0report-status\n", 15)) +
                           pkt(std::string(40, 'z') + " " + std::string(40, '1') + " refs/nostr/" + std::string(64, 'f') + "\n") +
                           "0000";
  auto r = vesk::testing::http_request(s.server.port(), boost::beast::http::verb::post, target, body);
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[boost::beast::http::field::content_type], "application/x-git-receive-pack-result");
  const std::string expected = "ERR fatal: protocol error: expected old/new/ref, got '" + std::string(40, 'z');
  EXPECT_EQ(r.body().substr(4, expected.size()), expected) << r.body();
  // Exactly one packet.
  EXPECT_EQ(std::stoul(r.body().substr(0, 4), nullptr, 16), r.body().size()) << r.body();

  EXPECT_FALSE(s.push(s.contributor, "HEAD:refs/heads/main").ok);
  auto metrics = vesk::testing::http_request(s.server.port(), boost::beast::http::verb::get, "/metrics");
  EXPECT_NE(metrics.body().find("vesk_git_operations_total{operation=\"push\",status=\"error\"} 2"), std::string::npos)
      << metrics.body();
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

namespace {

// A contributor commit of a few megabytes for `s` and the push of it under
// the pull request `pr` as one request body (commands, then the pack).
struct BigPush {
  std::string tip, ref, body;
  std::size_t commands = 0;
};

BigPush big_push(Scene& s, const pn::Keys& who, const std::string& capabilities = "report-status side-band-64k") {
  BigPush p;
  std::ofstream(s.work / "big.txt") << platform::random_alnum(3 << 20);
  must_git(s.work, {"add", "big.txt"});
  p.tip = commit(s.work, "big of " + who.public_key().hex());
  p.ref = nostr_ref(s.pull_request(who, p.tip));
  const std::string head = vesk::testing::push_commands(std::string(40, '0'), p.tip, p.ref, capabilities);
  p.commands = head.size();
  p.body = head + vesk::testing::pack_of(s.work, p.tip + "\n^" + s.base_tip);
  return p;
}

std::string receive_pack_target(const pn::Keys& who) {
  return "/prs/" + pn::encode_npub(who.public_key()) + "/repo.git/git-receive-pack";
}

ServerOptions enabled_with(std::map<std::string, std::string> more) {
  ServerOptions options = kEnabled;
  options.env["VESK_LOG_LEVEL"] = "debug";
  for (auto& [k, v] : more) options.env[k] = std::move(v);
  return options;
}

}  // namespace

TEST(ContributorPush, CutPacksLeaveNoQuarantineNorAnEmptyRepositoryAndWhatACrashLeftGoesAtTheNextStart) {
  Scene s(enabled_with({}));
  const fs::path root = s.server.dir() / "git";
  const BigPush p = big_push(s, s.contributor);
  vesk::testing::cut_pushes(s.server, receive_pack_target(s.contributor), p.body, p.commands, root,
                            "/prs/ git-receive-pack stopped: ");
  EXPECT_EQ(s.server.output().find("receive-pack stream task failed"), std::string::npos) << s.server.output();
  // Each cut push is counted out: the repository made for it, left without
  // a ref, goes.
  EXPECT_TRUE(vesk::testing::eventually([&] { return !fs::exists(s.prs_path(s.contributor)); })) << s.server.output();

  auto pushed = s.push(s.contributor, "HEAD:" + p.ref);
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, p.ref), p.tip);
  EXPECT_EQ(vesk::testing::push_quarantines(root), std::vector<fs::path>{});
  ASSERT_EQ(s.server.stop(), 0) << s.server.output();

  // What a crash leaves in the family and in the contributor repository
  // goes at the next start.
  const auto left = vesk::testing::plant_push_quarantines(
      {vesk::testing::family_path(root, "repo") / "objects", s.prs_path(s.contributor) / "objects"});
  ASSERT_TRUE(s.server.start(enabled_with({}))) << s.server.output();
  for (const auto& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
  EXPECT_NE(s.server.output().find("Removed 2 push quarantine(s) left by interrupted pushes (2000 bytes)"),
            std::string::npos)
      << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, p.ref), p.tip);
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

TEST(ContributorPush, AStalledBodyHoldsTheIdentifierOnlyUntilItsBoundAndASteadyTrickleLands) {
  constexpr int kBodyIdleMs = 3000;
  Scene s(enabled_with({{"VESK_TEST", "1"}, {"VESK_TEST_HTTP_BODY_IDLE_MS", std::to_string(kBodyIdleMs)}}));
  const fs::path root = s.server.dir() / "git";
  const BigPush p = big_push(s, s.contributor);
  auto stalled = vesk::testing::stall_push(s.server, receive_pack_target(s.contributor), p.body, 300 * 1024, root);

  // Another contributor's push of the identifier waits for the family, and
  // gets it once the stalled body has reached its bound.
  const auto other = pn::Keys::generate();
  const std::string other_ref = nostr_ref(s.pull_request(other, p.tip));
  auto second = std::async(std::launch::async, [&] { return s.push(other, "HEAD:" + other_ref); });
  if (second.wait_for(vesk::testing::kGenerousWait) != std::future_status::ready) {
    stalled->close();  // lets the push end, whatever the server does
    FAIL() << "the second push still waits\n" << s.server.output();
  }
  auto pushed = second.get();
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << s.server.output();
  EXPECT_EQ(s.ref_of(other, other_ref), p.tip);
  EXPECT_TRUE(stalled->ended_by_server(vesk::testing::kGenerousWait));
  EXPECT_NE(s.server.output().find("HTTP request body stalled; connection closed"), std::string::npos);
  EXPECT_TRUE(vesk::testing::eventually([&] { return vesk::testing::push_quarantines(root).empty(); }))
      << s.server.output();

  // The stalled contributor again, a few bytes at a time, each well within
  // the bound, for longer than the bound in all.
  const std::string small = commit(s.work, "small");
  const std::string ref = nostr_ref(s.pull_request(s.contributor, small));
  const std::string body = vesk::testing::push_commands(std::string(40, '0'), small, ref, "report-status") +
                           vesk::testing::pack_of(s.work, small + "\n^" + s.base_tip);
  const auto started = std::chrono::steady_clock::now();
  auto answer = vesk::testing::trickle_push(s.server.port(), receive_pack_target(s.contributor), body,
                                            std::chrono::milliseconds(kBodyIdleMs / 6));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kBodyIdleMs));
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_NE(answer.body().find("ok " + ref), std::string::npos) << answer.body() << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, ref), small);
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}
