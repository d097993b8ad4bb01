// The routes of the running binary as a client sees them: a repository on
// disk cloned over git smart HTTP, the NIP-11 document, the metrics text,
// the icon and the pages.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

// The parts of a response the tests compare, copied out so they outlive the connection. A header
// the server did not send is left as an empty string.
struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
};

// Sends one blocking request on a connection of its own, with whatever method is passed, despite
// the name. Connection and parse errors are thrown, which fails the calling test.
Reply get(unsigned short port, bhttp::verb method, const std::string& target,
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(std::chrono::seconds(30));
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  // For a POST with no body this sets Content-Length: 0, so the server knows that the request ends
  // after its headers.
  req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res);
  return {res.result_int(), std::string(res[bhttp::field::content_type]),
          std::string(res[bhttp::field::cache_control]), res.body()};
}

// Runs git; the test fails when it does.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::process::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  // Author and committer come from the environment, so a commit works on a machine with no git
  // identity configured.
  cmd.env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.invalid");
  cmd.env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.invalid");
  // Git fails at once instead of waiting for credentials on a terminal.
  cmd.env("GIT_TERMINAL_PROMPT", "0");
  auto r = platform::process::run_capture(cmd);
  // Two failures are reported apart: git ran and exited with an error, which shows its stderr, or
  // it could not be run, which shows the error of the call. The check does not stop the caller,
  // which goes on with the output or an empty string.
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().display());
  return r ? r->stdout_data : std::string();
}

// A file that cannot be opened reads as an empty string, so the caller's comparison fails rather
// than this function.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The repository is put on disk while the server is already running and without any announcement,
// so serving it depends on the path alone. The clone has to come before the metrics are read,
// since they are expected to show it.
TEST(FrontDoor, ServesGitDocumentsMetricsIconAndPages) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const auto port = server.port();

  // A repository placed where the server looks for <npub>/<id>.git.
  const std::string npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  const auto work = server.dir() / "work";
  std::filesystem::create_directories(work);
  // The branch name is given so that the result does not depend on the machine's
  // init.defaultBranch.
  git(work, {"init", "--quiet", "--initial-branch=main", "src"});
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before git
    // add reads it.
    std::ofstream(work / "src" / "hello.txt") << "hello over http\n";
  }
  git(work / "src", {"add", "hello.txt"});
  git(work / "src", {"commit", "--quiet", "-m", "first"});
  const auto repo = server.dir() / "git" / npub / "demo.git";
  // Just the parent directory is made here; the bare clone creates demo.git itself.
  std::filesystem::create_directories(repo.parent_path());
  git(work, {"clone", "--quiet", "--bare", "src", repo.string()});

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/demo.git";
  git(work, {"clone", "--quiet", url, "cloned"});
  EXPECT_EQ(read_file(work / "cloned" / "hello.txt"), "hello over http\n");
  // The clone was counted.
  auto metrics = get(port, bhttp::verb::get, "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("vesk_git_operations_total"), std::string::npos) << metrics.body;
  // The count is expected to include a repository that appeared after the start.
  EXPECT_NE(metrics.body.find("vesk_repositories_total 1"), std::string::npos) << metrics.body;

  // A push reaches the receive-pack handler: an empty request names no ref,
  // and whatever git makes of it comes back as a git answer, not an HTTP error.
  auto push = get(port, bhttp::verb::post, "/" + npub + "/demo.git/git-receive-pack");
  EXPECT_EQ(push.status, 200u) << push.body;
  EXPECT_EQ(push.content_type, "application/x-git-receive-pack-result");

  // The Accept header selects the document: the same path without it is the first row of the table
  // below and answers with HTML.
  auto nip11 = get(port, bhttp::verb::get, "/", {{"Accept", "application/nostr+json"}});
  EXPECT_EQ(nip11.status, 200u);
  EXPECT_NE(nip11.content_type.find("application/nostr+json"), std::string::npos) << nip11.content_type;
  auto doc = json::parse(nip11.body).as_object();
  EXPECT_TRUE(doc.contains("name"));
  EXPECT_TRUE(doc.contains("supported_nips"));

  struct Case {
    std::string path;
    unsigned status;
    std::string content_type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/no/such/page", 404, "text/html; charset=utf-8"},
      {"/" + npub + "/demo.git", 200, "text/html; charset=utf-8"},
      {"/" + npub + "/missing.git", 404, "text/html; charset=utf-8"},
      {"/icon.png", 200, "image/png"},
  };
  // The paths that do not exist must still answer with an HTML page beside the 404, and the path
  // in each message tells which row failed.
  for (const auto& c : cases) {
    auto r = get(port, bhttp::verb::get, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
  }
  // 86400 seconds is 24 * 60 * 60, one day.
  EXPECT_EQ(get(port, bhttp::verb::get, "/icon.png").cache_control, "public, max-age=86400");
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(FrontDoor, MetricsCanBeSwitchedOff) {
  ServerProcess server;
  ServerOptions options;
  options.env = {{"VESK_METRICS_ENABLED", "false"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  // A POST is used here, so the disabled answer is shown not to be limited to GET.
  auto r = get(server.port(), bhttp::verb::post, "/metrics");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "Metrics disabled");
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("Metrics disabled"), std::string::npos);
}
