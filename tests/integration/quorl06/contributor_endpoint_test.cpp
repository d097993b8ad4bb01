// The contributor endpoint through the running binary: stock git fetches
// and clones /prs/ repositories that exist and ones that do not, other
// requests are answered as not found, and the start-up sweep clears
// emptied contributor repositories.
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "support/git_http_client.hpp"
#include "support/git_work.hpp"
#include "support/gzip.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
namespace pn = platform::nostr;
using vesk::testing::git_client;
using vesk::testing::must_git;
using vesk::testing::http_request;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

// Setting this variable is all that separates the tests that expect /prs/ to be served from the
// ones that start the server without it.
const ServerOptions kEnabled{{{"VESK_QUORL06_ENABLE", "true"}}, {}, {}};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against the expected content, not as an error of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A bare repository with a commit on main and under refs/nostr/<id>.
std::string make_contributor_repo(const fs::path& repo, const fs::path& work) {
  fs::create_directories(work);
  must_git(work, {"init", "--quiet", "--initial-branch=main", "src"});
  std::ofstream(work / "src" / "pr.txt") << "contributed\n";
  must_git(work / "src", {"add", "pr.txt"});
  must_git(work / "src", {"commit", "--quiet", "-m", "pr"});
  const std::string commit = must_git(work / "src", {"rev-parse", "HEAD"});
  fs::create_directories(repo.parent_path());
  // A bare clone takes over main and points HEAD at it, but a ref outside branches and tags has to
  // be written into the copy afterwards. The commit it names is already there through main.
  must_git(work, {"clone", "--quiet", "--bare", "src", repo.string()});
  must_git(repo, {"update-ref", "refs/nostr/" + std::string(64, 'e'), commit});
  return commit;
}

// Compares whole lines, because a substring search for a counter ending in 9 would also accept 90.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// A packet starts with its length in four hex digits, which count themselves: the 16 bytes of
// "command=ls-refs\n" become "0014command=ls-refs\n".
std::string pkt(std::string_view payload) { return vesk::git::protocol::PktLine::data(payload).encode(); }

}  // namespace

// The absent repository comes first, while the contributor directory can still be checked for not
// existing. The existing one is then written straight to disk under the running server, so no push
// is involved.
TEST(ContributorEndpoint, StockGitFetchesAbsentAndExistingRepositories) {
  ServerProcess server;
  ASSERT_TRUE(server.start(kEnabled)) << server.output();
  const auto key = pn::Keys::generate().public_key();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/prs/" + pn::encode_npub(key);
  const fs::path work = server.dir() / "work";
  fs::create_directories(work);
  const fs::path prs = server.dir() / "git" / "prs";

  // Never pushed: an empty repository, and nothing appears on disk.
  for (const std::string version : {"2", "0"}) {
    // Version 2 asks for the refs in a request of its own, while version 0 gets them in the first
    // answer, so an empty repository has to be expressed in two different ways.
    SCOPED_TRACE("protocol v" + version);
    auto listed = git_client(work, {"ls-remote", base + "/absent.git"}, version);
    EXPECT_TRUE(listed.ok) << listed.err;
    EXPECT_EQ(listed.out, "");
    const std::string dest = "absent-v" + version;
    auto cloned = git_client(work, {"clone", base + "/absent.git", dest}, version);
    EXPECT_TRUE(cloned.ok) << cloned.err;
    // Git prints this warning on stderr, which is why this clone runs without --quiet, unlike the
    // one of the existing repository below.
    EXPECT_NE(cloned.err.find("cloned an empty repository"), std::string::npos) << cloned.err;
    EXPECT_TRUE(fs::exists(work / dest / ".git"));
  }
  EXPECT_FALSE(fs::exists(prs));

  // The URL names the submitter by npub, the directory on disk by the hex form of the same key.
  const std::string commit = make_contributor_repo(prs / key.hex() / "demo.git", work / "prep");
  for (const std::string version : {"2", "0"}) {
    SCOPED_TRACE("protocol v" + version);
    auto listed = git_client(work, {"ls-remote", base + "/demo.git"}, version);
    EXPECT_TRUE(listed.ok) << listed.err;
    EXPECT_NE(listed.out.find(commit + "\trefs/heads/main"), std::string::npos) << listed.out;
    // Checked through ls-remote because a default clone fetches branches, not refs/nostr.
    EXPECT_NE(listed.out.find(commit + "\trefs/nostr/" + std::string(64, 'e')), std::string::npos) << listed.out;
    const std::string dest = "demo-v" + version;
    auto cloned = git_client(work, {"clone", "--quiet", base + "/demo.git", dest}, version);
    EXPECT_TRUE(cloned.ok) << cloned.err;
    EXPECT_EQ(read_file(work / dest / "pr.txt"), "contributed\n");
  }
  // The escaped spelling of the identifier names the same repository.
  auto escaped = git_client(work, {"ls-remote", base + "/dem%6F.git"}, "2");
  // %6F is the letter o, so the path decodes to demo.git.
  EXPECT_NE(escaped.out.find(commit + "\trefs/heads/main"), std::string::npos) << escaped.err;

  auto metrics = http_request(server.port(), bhttp::verb::get, "/metrics");
  // The count matches the git commands run above: ls-remote and clone on two repositories in two
  // protocol versions make eight, and the escaped ls-remote is the ninth. Adding or removing a git
  // command in this test changes it.
  EXPECT_TRUE(has_line(metrics.body(), "vesk_git_operations_total{operation=\"fetch\",status=\"success\"} 9"))
      << metrics.body();
  // Clones: two of the existing repository, counted by the transport, and
  // the protocol-v2 requests to the synthesised one.
  EXPECT_NE(metrics.body().find("vesk_git_operations_total{operation=\"clone\",status=\"success\"}"),
            std::string::npos);
  EXPECT_EQ(metrics.body().find("status=\"error\""), std::string::npos) << metrics.body();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(ContributorEndpoint, AnswersOtherRequestsAsNotFound) {
  ServerProcess server;
  ASSERT_TRUE(server.start(kEnabled)) << server.output();
  const auto port = server.port();
  const std::string repo = "/prs/" + pn::encode_npub(pn::Keys::generate().public_key()) + "/demo.git";
  struct Case {
    bhttp::verb method;
    std::string target;
  };
  // The rows vary the method, the path or the query of a fetch request. The query has to be
  // exactly the service parameter: an extra parameter is refused both before and after it.
  const Case not_found[] = {
      {bhttp::verb::post, repo + "/info/refs?service=git-upload-pack"},
      {bhttp::verb::get, repo + "/git-upload-pack"},
      {bhttp::verb::put, repo + "/git-upload-pack"},
      {bhttp::verb::get, repo},
      {bhttp::verb::get, repo + "/"},
      {bhttp::verb::get, repo + "/info/refs"},
      {bhttp::verb::get, repo + "/info/refs?service=git-upload-pack&x=1"},
      {bhttp::verb::get, repo + "/info/refs?x=1&service=git-upload-pack"},
      {bhttp::verb::get, repo + "/info/refs?service=git-upload-archive"},
      {bhttp::verb::get, repo + "/objects/info/packs"},
      {bhttp::verb::post, repo + "/git-upload-pack/x"},
  };
  for (const auto& c : not_found) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    auto r = http_request(port, c.method, c.target);
    EXPECT_EQ(r.result_int(), 404u);
    EXPECT_EQ(r.body(), "Git error: repository not found");
    // The header is needed on errors too, or a page from another origin could not read the answer.
    EXPECT_EQ(r[bhttp::field::access_control_allow_origin], "*");
  }

  // The push advertisement is answered although no repository exists under this fresh key; the
  // check on the directory further down shows that answering it creates nothing.
  auto advertised = http_request(port, bhttp::verb::get, repo + "/info/refs?service=git-receive-pack");
  EXPECT_EQ(advertised.result_int(), 200u);
  EXPECT_EQ(advertised[bhttp::field::content_type], "application/x-git-receive-pack-advertisement");
  // The bare flush git sends before a large push only asks whether the
  // endpoint answers.
  auto probe = http_request(port, bhttp::verb::post, repo + "/git-receive-pack", "0000");
  EXPECT_EQ(probe.result_int(), 200u);
  EXPECT_EQ(probe.body(), "");

  // A gzip body is decoded; one that is not gzip is refused, not handed on.
  const std::string ls_refs = pkt("command=ls-refs\n") + "0001" + "0000";
  // The encoding name is in capitals here and in small letters below, so its case must not matter.
  auto gzipped = http_request(port, bhttp::verb::post, repo + "/git-upload-pack", test_support::gzip(ls_refs),
                              {{"Content-Encoding", "GZIP"}, {"Git-Protocol", "version=2"}});
  EXPECT_EQ(gzipped.result_int(), 200u);
  // A lone flush is a complete ls-refs answer that lists no refs.
  EXPECT_EQ(gzipped.body(), "0000");
  auto corrupt = http_request(port, bhttp::verb::post, repo + "/git-upload-pack", ls_refs,
                              {{"Content-Encoding", "gzip"}, {"Git-Protocol", "version=2"}});
  EXPECT_EQ(corrupt.result_int(), 400u);
  // A gzip bomb is refused once it expands too far, and dropped undecoded.
  auto bomb = http_request(port, bhttp::verb::post, repo + "/git-upload-pack",
                           test_support::gzip(std::string(64 << 20, '\0'), 9), {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(bomb.result_int(), 413u);
  EXPECT_TRUE(bomb.body().starts_with("Request body too large: ")) << bomb.body();
  // Covers every request above, including the receive-pack ones that were answered with 200.
  EXPECT_FALSE(fs::exists(server.dir() / "git" / "prs"));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("/prs/ gzip decompress failed"), std::string::npos) << server.output();
}

TEST(ContributorEndpoint, IsNotServedWhenDisabled) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const fs::path work = server.dir() / "work";
  fs::create_directories(work);
  const std::string npub = pn::encode_npub(pn::Keys::generate().public_key());
  auto listed = git_client(
      work, {"ls-remote", "http://127.0.0.1:" + std::to_string(server.port()) + "/prs/" + npub + "/demo.git"}, "2");
  // With the endpoint enabled, ls-remote of a repository that was never pushed succeeds with an
  // empty list, so a failure here does show that nothing is served.
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(server.stop(), 0);
}

// Both repositories are planted before the server starts, since the sweep belongs to start-up.
// Each round has its own server, so the disabled round leaves nothing behind for the enabled one.
TEST(ContributorEndpoint, StartUpSweepClearsEmptiedRepositoriesOnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    ServerProcess server;
    const fs::path prs = server.dir() / "git" / "prs";
    const fs::path empty_repo = prs / std::string(64, 'a') / "empty.git";
    fs::create_directories(empty_repo.parent_path());
    must_git(server.dir(), {"init", "--quiet", "--bare", empty_repo.string()});
    const fs::path kept_repo = prs / std::string(64, 'b') / "kept.git";
    make_contributor_repo(kept_repo, server.dir() / "prep");

    ASSERT_TRUE(server.start(enabled ? kEnabled : ServerOptions{})) << server.output();
    // The counts follow from the setup: empty.git has no refs and is the only entry of its
    // submitter, so one repository and one directory go. kept.git sits under another submitter and
    // has refs, so it adds to neither number.
    const std::string summary = "QUORL-06 /prs/ startup recovery: removed 1 zero-ref repo(s), 1 empty submitter dir(s)";
    EXPECT_EQ(server.output().find(summary) != std::string::npos, enabled) << server.output();
    // Looks at the submitter's directory rather than the repository, so removing empty.git alone
    // would not be enough.
    EXPECT_EQ(fs::exists(empty_repo.parent_path()), !enabled);
    EXPECT_TRUE(fs::exists(kept_repo / "HEAD"));
    EXPECT_EQ(server.stop(), 0);
  }
}
