// Hostile request bodies against the running binary: gzip bombs to the git
// routes and a push whose command section never ends. Each must be answered
// without the server's peak memory (VmHWM, reset before each request) growing
// by more than 64 MiB, and nothing over a limit may reach git. A gzip push of
// normal shape still goes through to git.
#include <zlib.h>

#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "support/git_http_client.hpp"
#include "support/gzip.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace bhttp = boost::beast::http;
namespace pn = platform::nostr;
using vesk::testing::sign;
using vesk::git::protocol::PktLine;
using vesk::testing::RelayClient;
using vesk::testing::ServerProcess;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory in quarantine (256 MiB by default) and
// adds its shadow memory: there the bound only catches a body held whole.
constexpr long kMaxGrowthKib = 512 * 1024;
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer shadows each byte an allocation touches with four more and
// keeps freed memory mapped: the requests here grow the peak by up to
// 165 MiB there. The bound still catches the smallest body held whole (64 MiB
// of commands, 320 MiB with its shadow).
constexpr long kMaxGrowthKib = 256 * 1024;
#else
constexpr long kMaxGrowthKib = 64 * 1024;
#endif

// One field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 if absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts a new peak: VmHWM drops to the present resident size.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// gzip of `size` zero bytes, made by streaming zeros through a deflater a
// MiB at a time.
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
  for (std::size_t left = size; left > 0 || z.avail_in > 0;) {
    const bool last = left <= zeros.size();
    const std::size_t n = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string pkt(std::string_view payload) { return PktLine::data(payload).encode(); }

bool git_ok(const std::filesystem::path& dir, std::vector<std::string> args, std::string* out = nullptr,
            std::optional<std::string> input = std::nullopt) {
  platform::process::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  cmd.env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.invalid");
  cmd.env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.invalid");
  cmd.env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir.string());
  auto r = input ? platform::process::run_capture(cmd, *input) : platform::process::run_capture(cmd);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().display());
  if (r && out) *out = r->stdout_data;
  return r && r->status.success();
}

// The running server with one announced (served) repository "repo".
struct Served {
  ServerProcess server;
  pn::Keys keys = pn::Keys::generate();
  std::string npub = pn::encode_npub(keys.public_key());
  std::optional<RelayClient> relay;

  bool start() {
    if (!server.start()) return false;
    relay.emplace(server.port());
    auto announced = relay->publish(sign(keys, 30617,
                                         {{"d", "repo"},
                                          {"clone", "https://localhost/" + npub + "/repo.git"},
                                          {"relays", "wss://localhost"}}));
    EXPECT_TRUE(announced.first) << announced.second;
    for (int i = 0; i < 200; ++i) {
      auto refs = vesk::testing::http_request(server.port(), bhttp::verb::get, path("repo", "info/refs?service=git-upload-pack"));
      if (refs.result() == bhttp::status::ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string path(const std::string& id, const std::string& rest) const { return "/" + npub + "/" + id + ".git/" + rest; }
};

}  // namespace

TEST(HostileBodies, BombsAndEndlessCommandsAreRefusedInLittleMemory) {
  Served s;
  ASSERT_TRUE(s.start()) << s.server.output();
  const pid_t pid = s.server.child().pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(reset_peak(pid)) << "this kernel cannot reset VmHWM";

  const std::string member = gzip_of_zeros(64 << 20);  // about 64 KiB
  const std::string zero_oid(40, '0'), some_oid(40, 'a');
  const std::string commands =
      test_support::gzip(pkt(zero_oid + " " + some_oid + " refs/heads/main" + std::string(1, '\0') + "report-status") +
                         "0000");
  // Pkt-lines of a push that never flushes: a command section without end.
  const std::string endless = pkt(zero_oid + " " + some_oid + " refs/heads/" + std::string(150, 'x'));
  const std::vector<std::pair<std::string, std::string>> zipped{{"Content-Encoding", "gzip"}};

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> pieces;
    std::size_t times;
    bool gzip;
    bhttp::status status;
    std::string says;  // a part of the answer
  } cases[] = {
      {"1 GiB from 1 MiB to upload-pack of a missing repository", s.path("absent", "git-upload-pack"), {member}, 16,
       true, bhttp::status::not_found, "repository not found"},
      {"1 GiB from 1 MiB to upload-pack of the served repository", s.path("repo", "git-upload-pack"), {member}, 16,
       true, bhttp::status::payload_too_large, "expands more than"},
      {"4 GiB from 4 MiB to upload-pack of the served repository", s.path("repo", "git-upload-pack"), {member}, 64,
       true, bhttp::status::payload_too_large, "expands more than"},
      // Zeros begin with a flush: an empty command section, then a "pack".
      {"512 MiB of zeros to receive-pack of the served repository", s.path("repo", "git-receive-pack"), {member}, 8,
       true, bhttp::status::ok, ""},
      {"512 MiB after a command to receive-pack of the served repository", s.path("repo", "git-receive-pack"),
       {commands, member}, 8, true, bhttp::status::ok, ""},
      {"4 GiB after a command to receive-pack of the served repository", s.path("repo", "git-receive-pack"),
       {commands, member}, 64, true, bhttp::status::ok, ""},
      {"64 MiB of commands without a flush to receive-pack", s.path("repo", "git-receive-pack"), {endless},
       (64 << 20) / endless.size(), false, bhttp::status::payload_too_large, "push command section is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reset_peak(pid));
    const long before = status_kib(pid, "VmHWM");
    auto [body, length] = vesk::testing::repeated_pieces(c.pieces, c.times);
    auto answer = vesk::testing::http_post_pieces(s.server.port(), c.target, length, body,
                                                  c.gzip ? zipped : decltype(zipped){});
    // VmHWM is the peak since the reset: the whole request is in it.
    const long peak = status_kib(pid, "VmHWM");
    EXPECT_EQ(answer.result(), c.status) << answer.body();
    EXPECT_NE(answer.body().find(c.says), std::string::npos) << answer.body();
    EXPECT_LT(peak - before, kMaxGrowthKib) << "peak grew from " << before << " KiB to " << peak << " KiB";
  }
  // Nothing over a limit reached git, whose complaint would be logged.
  EXPECT_EQ(s.server.output().find("Git upload-pack"), std::string::npos) << s.server.output();
  // The bare probe git sends before a large push is still a quiet 200.
  auto probe = vesk::testing::http_request(s.server.port(), bhttp::verb::post, s.path("repo", "git-receive-pack"),
                                           "0000", {{"Content-Type", "application/x-git-receive-pack-request"}});
  EXPECT_EQ(probe.result(), bhttp::status::ok);
  EXPECT_EQ(probe.body(), "");
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}

// A gzip push streams into git decoded: a pack well past the ratio's floor,
// of content that compresses as real packs do, lands in the repository.
TEST(HostileBodies, AGzipPushOfNormalShapeReachesGit) {
  Served s;
  ASSERT_TRUE(s.start()) << s.server.output();
  const auto work = s.server.dir() / "work";
  std::filesystem::create_directories(work);
  ASSERT_TRUE(git_ok(work, {"init", "--quiet", "--initial-branch=main", "."}));
  std::ofstream(work / "big.txt") << platform::random_alnum(6 << 20);
  ASSERT_TRUE(git_ok(work, {"add", "big.txt"}));
  ASSERT_TRUE(git_ok(work, {"commit", "--quiet", "-m", "first"}));
  std::string tip;
  ASSERT_TRUE(git_ok(work, {"rev-parse", "HEAD"}, &tip));
  tip = tip.substr(0, 40);
  std::string pack;
  ASSERT_TRUE(git_ok(work, {"pack-objects", "--stdout", "--revs", "-q"}, &pack, tip + "\n"));
  ASSERT_GT(pack.size(), std::size_t(2) << 20);

  auto held = s.relay->publish(sign(s.keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}));
  ASSERT_TRUE(held.first) << held.second;
  const std::string request =
      pkt(std::string(40, '0') + " " + tip + " refs/heads/main" + std::string(1, '\0') + "report-status") + "0000" +
      pack;
  const std::string zipped = test_support::gzip(request, 6);
  auto [body, length] = vesk::testing::repeated_pieces({zipped}, 1);
  auto answer = vesk::testing::http_post_pieces(
      s.server.port(), s.path("repo", "git-receive-pack"), length, body,
      {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-git-receive-pack-request"}});
  EXPECT_EQ(answer.result(), bhttp::status::ok);
  EXPECT_NE(answer.body().find("unpack ok"), std::string::npos) << answer.body() << s.server.output();
  EXPECT_NE(answer.body().find("ok refs/heads/main"), std::string::npos) << answer.body();
  auto refs = vesk::testing::git_client(work, {"ls-remote", "http://" + s.server.address() + "/" + s.npub + "/repo.git"}, "2");
  EXPECT_NE(refs.out.find(tip + "\trefs/heads/main"), std::string::npos) << refs.out << refs.err;
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}
