// Stock git clients against the front door with the git route installed.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/names.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/server.hpp"
#include "src/metrics/metrics.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/front_door_server.hpp"
#include "tests/support/git_http_client.hpp"
#include "tests/support/gzip.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace pn = platform::nostr;
using asio::ip::tcp;
using vesk::git::protocol::PktLine;
using vesk::testing::git;
using vesk::testing::TempDir;

namespace {

class CaptureSink final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level level, std::string_view, std::string_view message,
             std::span<const platform::log::Field>) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(platform::log::level_name(level)) + " " + std::string(message));
  }
  bool has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Our git children (not yet reaped) by scanning /proc for our own pid as parent.
int git_children() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && comm.starts_with("git")) ++n;
  }
  return n;
}

// The repository read locks the route takes, counted.
struct CountedLocks final : vesk::nostr::lifecycle::RepositoryLifecycle {
  asio::awaitable<vesk::nostr::lifecycle::LifecycleReadGuard> read_repository(
      vesk::nostr::lifecycle::RepositoryScope) override {
    ++taken;
    co_return vesk::nostr::lifecycle::LifecycleReadGuard();
  }
  std::atomic<int> taken{0};
};

struct GitServer {
  TempDir data;
  std::string npub;
  std::filesystem::path repo;
  vesk::metrics::Registry registry;
  vesk::metrics::Metrics metrics = vesk::metrics::Metrics::create_in(registry, 100, std::nullopt);
  std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
  std::shared_ptr<CountedLocks> locks = std::make_shared<CountedLocks>();
  std::optional<vesk::testing::FrontDoorServer> front;
  unsigned short port = 0;

  GitServer() {
    platform::log::install(log);
    npub = pn::encode_npub(pn::Keys::generate().public_key());
    repo = *vesk::git::resolve_repo_path(data.path, npub, "demo");
    std::filesystem::create_directories(repo.parent_path());
    git(data.path, {"init", "--bare", "--quiet", "--initial-branch=main", repo.string()});
    // A small history: three commits on main and a tag.
    TempDir work;
    git(work.path, {"init", "--quiet", "--initial-branch=main", "."});
    for (int i = 0; i < 3; ++i) {
      std::ofstream(work.path / "file.txt") << "line " << i << "\n";
      git(work.path, {"add", "file.txt"});
      git(work.path, {"commit", "--quiet", "-m", "commit " + std::to_string(i)});
    }
    git(work.path, {"tag", "v1"});
    git(work.path, {"push", "--quiet", repo.string(), "main", "v1"});

    vesk::http::GitRouteContext ctx;
    ctx.git_data_path = data.path;
    ctx.metrics = metrics;
    ctx.repository_lifecycle = locks;
    front.emplace(vesk::testing::git_front_door(std::move(ctx)), 4);
    port = front->port;
  }
  ~GitServer() {
    front.reset();
    platform::log::install(nullptr);
  }

  std::string url(std::string_view id = "demo") const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/" + std::string(id) + ".git";
  }

  using ClientRun = vesk::testing::GitClientRun;
  ClientRun client(const std::filesystem::path& dir, std::vector<std::string> args, std::string version) {
    return vesk::testing::git_client(dir, std::move(args), version);
  }

  bhttp::response<bhttp::string_body> request(bhttp::verb method, const std::string& target, std::string body = {},
                                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return vesk::testing::http_request(port, method, target, std::move(body), headers);
  }
  std::string path(std::string_view rest) const { return "/" + npub + "/demo.git/" + std::string(rest); }
};

std::string gzip(const std::string& data) { return test_support::gzip(data, 1); }

// Git's children and the server's log, on a loaded machine.
constexpr std::chrono::seconds kSettle{20};

TEST(GitFetchIntegration, CloneAndFetchWithBothProtocolVersions) {
  GitServer server;
  for (std::string version : {"0", "2"}) {
    SCOPED_TRACE("protocol v" + version);
    const std::string head = git(server.repo, {"rev-parse", "main"});
    TempDir client;
    auto clone = server.client(client.path, {"clone", "--quiet", server.url(), "copy"}, version);
    ASSERT_TRUE(clone.ok) << clone.err;
    EXPECT_EQ(git(client.path / "copy", {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(client.path / "copy", {"rev-parse", "v1"}), git(server.repo, {"rev-parse", "v1"}));

    // A new commit on the server arrives with an incremental fetch.
    TempDir work;
    git(work.path, {"clone", "--quiet", server.repo.string(), "w"});
    std::ofstream(work.path / "w" / "new.txt") << "v" << version << "\n";
    git(work.path / "w", {"add", "new.txt"});
    git(work.path / "w", {"commit", "--quiet", "-m", "more"});
    git(work.path / "w", {"push", "--quiet", "origin", "main"});
    auto fetch = server.client(client.path / "copy", {"fetch", "--quiet", "origin"}, version);
    ASSERT_TRUE(fetch.ok) << fetch.err;
    EXPECT_EQ(git(client.path / "copy", {"rev-parse", "origin/main"}), git(server.repo, {"rev-parse", "main"}));
  }
  auto text = server.metrics.render();
  EXPECT_NE(text.find("operation=\"clone\",status=\"success\""), std::string::npos) << text;
  EXPECT_NE(text.find("operation=\"fetch\",status=\"success\""), std::string::npos) << text;
  EXPECT_TRUE(vesk::testing::eventually([] { return git_children() == 0; }, kSettle));
}

TEST(GitFetchIntegration, AdvertisementAndRoutingAnswers) {
  GitServer server;
  auto adv = server.request(bhttp::verb::get, server.path("info/refs?service=git-upload-pack"));
  EXPECT_EQ(adv.result(), bhttp::status::ok);
  EXPECT_EQ(adv[bhttp::field::content_type], "application/x-git-upload-pack-advertisement");
  EXPECT_EQ(adv[bhttp::field::cache_control], "no-cache");
  EXPECT_TRUE(adv.body().starts_with("001e# service=git-upload-pack\n0000")) << adv.body();
  EXPECT_NE(adv.body().find("refs/heads/main"), std::string::npos);

  auto head = server.request(bhttp::verb::head, server.path("info/refs?service=git-upload-pack"));
  EXPECT_EQ(head.result(), bhttp::status::ok);

  auto push_adv = server.request(bhttp::verb::get, server.path("info/refs?service=git-receive-pack"));
  EXPECT_TRUE(push_adv.body().starts_with("001f# service=git-receive-pack\n0000"));

  EXPECT_EQ(server.locks->taken.load(), 3);

  // Everything else under a repository path, and any absent repository, is
  // 404, and takes no lock: a name a client makes up leaves nothing behind.
  const std::vector<std::pair<bhttp::verb, std::string>> not_found = {
      {bhttp::verb::get, server.path("info/refs")},
      {bhttp::verb::get, server.path("info/refs?service=git-upload-pack&x=1")},
      {bhttp::verb::get, server.path("info/refs?service=git-upload-archive")},
      {bhttp::verb::get, server.path("git-upload-pack")},
      {bhttp::verb::post, server.path("git-upload-pack/x")},
      {bhttp::verb::put, server.path("git-upload-pack")},
      {bhttp::verb::get, "/" + server.npub + "/absent.git/info/refs?service=git-upload-pack"},
      {bhttp::verb::get, "/" + server.npub + "/absent.git/info/refs?service=git-receive-pack"},
      {bhttp::verb::post, "/" + server.npub + "/absent.git/git-upload-pack"},
  };
  for (const auto& [method, target] : not_found) {
    auto r = server.request(method, target);
    EXPECT_EQ(r.result(), bhttp::status::not_found) << target;
    EXPECT_EQ(r.body(), "Git error: repository not found") << target;
    EXPECT_EQ(r[bhttp::field::access_control_allow_origin], "*") << target;
  }
  EXPECT_EQ(server.locks->taken.load(), 3);
}

std::string v0_fetch_request(const std::string& want) {
  return PktLine::data("want " + want + "\n").encode() + "0000" + PktLine::data("done\n").encode();
}

TEST(GitFetchIntegration, UploadPackBodiesAndGitErrors) {
  GitServer server;
  const std::string head = git(server.repo, {"rev-parse", "main"});
  const std::string target = server.path("git-upload-pack");

  // A gzip body (named in capitals) is decoded; the answer is a pack.
  auto zipped = server.request(bhttp::verb::post, target, gzip(v0_fetch_request(head)),
                               {{"Content-Encoding", "GZIP"}});
  EXPECT_EQ(zipped.result(), bhttp::status::ok);
  EXPECT_EQ(zipped[bhttp::field::content_type], "application/x-git-upload-pack-result");
  EXPECT_NE(zipped.body().find("PACK"), std::string::npos);

  // A corrupt gzip body reaches git as it came: git's protocol error comes
  // back as one ERR packet with status 200.
  auto corrupt = server.request(bhttp::verb::post, target, "\x1f\x8b garbage", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(corrupt.result(), bhttp::status::ok);
  auto pkt = PktLine::parse(corrupt.body());
  ASSERT_TRUE(pkt) << corrupt.body();
  ASSERT_TRUE(pkt->line.as_data());
  std::string text(pkt->line.as_data()->payload.begin(), pkt->line.as_data()->payload.end());
  EXPECT_TRUE(text.starts_with("ERR ")) << text;
  EXPECT_TRUE(server.log->has("Failed to decompress gzip body"));

  // A truncated request still answers 200 with git's complaint.
  auto truncated = server.request(bhttp::verb::post, target, v0_fetch_request(head).substr(0, 30));
  EXPECT_EQ(truncated.result(), bhttp::status::ok);
  EXPECT_NE(truncated.body().find("ERR "), std::string::npos) << truncated.body();

  // A fetch of an object the server does not have fails with git's own text,
  // for both protocol versions, and is logged as routine.
  const std::string absent(40, 'a');
  for (std::string version : {"0", "2"}) {
    TempDir client;
    git(client.path, {"init", "--quiet", "."});
    auto r = server.client(client.path, {"fetch", server.url(), absent}, version);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("not our ref"), std::string::npos) << "v" << version << ": " << r.err;
  }
  EXPECT_TRUE(server.log->has("DEBUG Git upload-pack request referenced an unavailable object") ||
              server.log->has("DEBUG Git upload-pack stream referenced an unavailable object"));
  EXPECT_TRUE(vesk::testing::eventually([] { return git_children() == 0; }, kSettle));
}

TEST(GitFetchIntegration, ClientThatLeavesMidCloneStopsGit) {
  GitServer server;
  // An incompressible blob makes a pack far larger than the socket buffers.
  TempDir work;
  git(work.path, {"clone", "--quiet", server.repo.string(), "w"});
  {
    std::ofstream big(work.path / "w" / "big.bin", std::ios::binary);
    std::vector<std::uint8_t> block(1 << 20);
    for (int i = 0; i < 48; ++i) {
      platform::random_bytes(block);
      big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
  git(work.path / "w", {"add", "big.bin"});
  git(work.path / "w", {"commit", "--quiet", "-m", "big"});
  git(work.path / "w", {"push", "--quiet", "origin", "main"});
  const std::string head = git(server.repo, {"rev-parse", "main"});

  {
    asio::io_context cio;
    beast::tcp_stream stream(cio);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, server.path("git-upload-pack"), 11);
    req.set(bhttp::field::host, "relay.test");
    req.body() = v0_fetch_request(head);
    req.prepare_payload();
    bhttp::write(stream, req);
    // Read the head of the answer, then go away.
    std::array<char, 4096> buf;
    std::size_t got = 0;
    while (got < 4096) got += stream.socket().read_some(asio::buffer(buf.data() + got, buf.size() - got));
    EXPECT_EQ(std::string(buf.data(), 12), "HTTP/1.1 200");
    stream.socket().set_option(asio::socket_base::linger(true, 0));
    stream.socket().close();
  }
  EXPECT_TRUE(vesk::testing::eventually(
      [&] { return server.log->has("Git upload-pack cancelled after client disconnected"); }, kSettle));
  EXPECT_TRUE(vesk::testing::eventually([] { return git_children() == 0; }, kSettle)) << "git left behind";
  auto text = server.metrics.render();
  EXPECT_NE(text.find("operation=\"clone\",status=\"error\""), std::string::npos) << text;
}

}  // namespace
