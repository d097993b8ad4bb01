// Clone driver of the git smart-HTTP fetch side. Builds a repository with a
// long history (incompressible content of --size-mb spread over --commits
// commits), then, in one run, times a stock `git clone`:
//   - through our front door with the git route (in this process),
//   - through `git http-backend` behind a minimal CGI server on loopback,
//   - with `git clone --no-local` of the path (the floor),
// one clone at a time (median of --rounds) and --parallel clones at once, and
// samples this process's resident set while our server streams, against
// its size before the clones, to show that no pack is held in memory.
// Usage: bench_git_clone [--size-mb 100] [--commits 2000] [--rounds 3] [--parallel 16]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "bench/cgi_backend.hpp"
#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "platform/process/spawn.hpp"
#include "src/git/names.hpp"
#include "src/http/git_route.hpp"
#include "src/http/server.hpp"
#include "tests/platform/relay/test_store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
namespace pp = platform::process;
namespace pr = platform::relay;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int size_mb = 100;
  int commits = 2000;
  int rounds = 3;
  int parallel = 16;
};

bool run(const fs::path& dir, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  pp::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  cmd.env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir.string()).env("GIT_TERMINAL_PROMPT", "0");
  auto r = input ? pp::run_capture(cmd, *input) : pp::run_capture(cmd);
  if (!r || !r->status.success()) {
    std::cerr << "git failed: " << (r ? r->stderr_data : r.error().display()) << "\n";
    return false;
  }
  return true;
}

// fast-import stream: each commit adds one file of random bytes.
std::string history(const Options& o) {
  std::mt19937_64 rng(42);
  const std::size_t per_commit = static_cast<std::size_t>(o.size_mb) * 1024 * 1024 / o.commits;
  std::string s;
  s.reserve(static_cast<std::size_t>(o.size_mb) * 1024 * 1024 + o.commits * 200);
  std::string blob(per_commit, '\0');
  for (int i = 0; i < o.commits; ++i) {
    for (std::size_t k = 0; k + 8 <= blob.size(); k += 8) {
      auto v = rng();
      std::memcpy(blob.data() + k, &v, 8);
    }
    s += fmt::format("commit refs/heads/main\ncommitter b <b@example.invalid> {} +0000\ndata 9\ncommit {:02}\n", 1700000000 + i, i % 100);
    s += fmt::format("M 100644 inline f{}.bin\ndata {}\n", i, blob.size());
    s += blob;
    s += "\n";
  }
  return s;
}

long rss_kib() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

using vesk::bench::CgiBackend;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Wall time of `n` clones of `source` started at once.
double clone_wall(const fs::path& scratch, const std::string& source, int n, bool no_local) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      std::vector<std::string> args{"clone", "--quiet", "--bare"};
      if (no_local) args.emplace_back("--no-local");
      args.push_back(source);
      args.push_back((scratch / ("c" + std::to_string(i))).string());
      if (!run(scratch, args)) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  double s = seconds_since(t0);
  for (int i = 0; i < n; ++i) fs::remove_all(scratch / ("c" + std::to_string(i)));
  if (failures) std::cerr << failures << " clone(s) of " << source << " failed\n";
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--size-mb") o.size_mb = v;
    else if (k == "--commits") o.commits = v;
    else if (k == "--rounds") o.rounds = v;
    else if (k == "--parallel") o.parallel = v;
  }
  pp::ignore_sigpipe();
  auto base = fs::temp_directory_path() / ("vesk-bench-clone-" + platform::random_alnum(8));
  fs::create_directories(base / "scratch");
  const std::string npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  const fs::path repo = *vesk::git::resolve_repo_path(base / "git", npub, "big");
  fs::create_directories(repo.parent_path());
  if (!run(base, {"init", "--bare", "--quiet", "--initial-branch=main", repo.string()}) ||
      !run(repo, {"fast-import", "--quiet"}, history(o)) || !run(repo, {"repack", "-a", "-d", "-q"})) return 1;

  // Our front door on loopback.
  asio::io_context ioc;
  auto door = std::make_shared<vesk::http::FrontDoor>();
  door->relay = pr::Relay::create(std::make_shared<relay_test::TestStore>(), std::make_shared<pr::AcceptAllPolicy>(),
                                  pr::RelayLimits{});
  door->matchers.git_url = [](std::string_view p) { return vesk::git::parse_git_url(p).has_value(); };
  vesk::http::GitRouteContext ctx;
  ctx.git_data_path = base / "git";
  door->handlers.git = vesk::http::make_git_route(std::move(ctx));
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(ioc, vesk::http::run_server_on_listener(std::move(acceptor), door), asio::detached);
  std::vector<std::thread> threads;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { ioc.run(); });

  CgiBackend cgi(base / "git");
  const std::string ours = fmt::format("http://127.0.0.1:{}/{}/big.git", port, npub);
  const std::string backend = fmt::format("http://127.0.0.1:{}/{}/big.git", cgi.port, npub);
  const fs::path scratch = base / "scratch";

  // Memory: sample our resident set while our server serves clones.
  const long rss_before = rss_kib();
  std::atomic<bool> sampling{true};
  std::atomic<long> rss_peak{rss_before};
  std::thread sampler([&] {
    while (sampling) {
      rss_peak = std::max(rss_peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<double> t_ours, t_cgi, t_floor;
  for (int r = 0; r < o.rounds; ++r) {  // interleaved, so load drifts hit all three alike
    t_ours.push_back(clone_wall(scratch, ours, 1, false));
    t_cgi.push_back(clone_wall(scratch, backend, 1, false));
    t_floor.push_back(clone_wall(scratch, repo.string(), 1, true));
  }
  double p_ours = clone_wall(scratch, ours, o.parallel, false);
  double p_cgi = clone_wall(scratch, backend, o.parallel, false);
  double p_floor = clone_wall(scratch, repo.string(), o.parallel, true);
  sampling = false;
  sampler.join();

  std::uintmax_t pack_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo / "objects" / "pack"))
    if (e.is_regular_file()) pack_bytes += e.file_size();

  std::cout << fmt::format("repository: {} commits, pack {:.1f} MiB\n", o.commits, pack_bytes / 1048576.0);
  std::cout << fmt::format("single clone (median of {}): ours {:.3f}s, git http-backend {:.3f}s, --no-local {:.3f}s\n",
                           o.rounds, median(t_ours), median(t_cgi), median(t_floor));
  std::cout << fmt::format("  ours / http-backend = {:.3f} (goal <= 1.05), ours / floor = {:.3f}\n",
                           median(t_ours) / median(t_cgi), median(t_ours) / median(t_floor));
  std::cout << fmt::format("{} parallel clones: ours {:.3f}s, git http-backend {:.3f}s, --no-local {:.3f}s\n",
                           o.parallel, p_ours, p_cgi, p_floor);
  std::cout << fmt::format("  ours / http-backend = {:.3f}, ours / floor = {:.3f}\n", p_ours / p_cgi,
                           p_ours / p_floor);
  std::cout << fmt::format("server resident set: {} KiB before, peak {} KiB while serving; growth {:.1f}% of the pack\n",
                           rss_before, rss_peak.load(),
                           100.0 * static_cast<double>(rss_peak.load() - rss_before) * 1024.0 /
                               static_cast<double>(std::max<std::uintmax_t>(pack_bytes, 1)));

  std::cout.flush();
  ioc.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(base);
  return 0;
}
