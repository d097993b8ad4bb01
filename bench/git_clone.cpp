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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/cgi_backend.hpp"
#include "bench/git_bench.hpp"
#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "platform/process/spawn.hpp"
#include "src/git/names.hpp"
#include "src/http/git/git_route.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "tests/support/front_door_server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pp = platform::process;
using Clock = std::chrono::steady_clock;
using vesk::bench::median;
using vesk::bench::random_history;
using vesk::bench::run_git;

namespace {

struct Options {
  int size_mb = 100;
  int commits = 2000;
  int rounds = 3;
  int parallel = 16;
};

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
      if (!run_git(scratch, args)) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  double s = seconds_since(t0);
  for (int i = 0; i < n; ++i) fs::remove_all(scratch / ("c" + std::to_string(i)));
  if (failures) std::cerr << failures << " clone(s) of " << source << " failed\n";
  return s;
}

// CPU seconds of this process, that is of the servers' threads in it; the git
// children are not counted.
double self_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  vesk::bench::read_int_options(argc, argv, {{"--size-mb", &o.size_mb},
                                             {"--commits", &o.commits},
                                             {"--rounds", &o.rounds},
                                             {"--parallel", &o.parallel}});
  pp::ignore_sigpipe();
  auto base = fs::temp_directory_path() / ("vesk-bench-clone-" + platform::random_alnum(8));
  fs::create_directories(base / "scratch");
  const std::string npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  const fs::path repo = *vesk::git::resolve_repo_path(base / "git", npub, "big");
  fs::create_directories(repo.parent_path());
  if (!run_git(base, {"init", "--bare", "--quiet", "--initial-branch=main", repo.string()}) ||
      !run_git(repo, {"fast-import", "--quiet"}, random_history(o.size_mb, o.commits, 42)) ||
      !run_git(repo, {"repack", "-a", "-d", "-q"}))
    return 1;

  // Our front door on loopback.
  vesk::http::GitRouteContext ctx;
  ctx.git_data_path = base / "git";
  // Every request takes the repository's read lock, as in the server.
  ctx.repository_lifecycle = vesk::nostr::lifecycle::RepositoryLifecycleLocks::for_git_data_path(base / "git");
  vesk::testing::FrontDoorServer front(vesk::testing::git_front_door(std::move(ctx)),
                                       vesk::bench::front_door_threads());
  const auto port = front.port;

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
  // Parallel clones, also interleaved and taken as the median of --rounds.
  std::vector<double> pt_ours, pt_cgi, pt_floor;
  double cpu_ours = 0, cpu_cgi = 0;
  for (int r = 0; r < o.rounds; ++r) {
    double c0 = self_cpu();
    pt_ours.push_back(clone_wall(scratch, ours, o.parallel, false));
    double c1 = self_cpu();
    pt_cgi.push_back(clone_wall(scratch, backend, o.parallel, false));
    double c2 = self_cpu();
    pt_floor.push_back(clone_wall(scratch, repo.string(), o.parallel, true));
    cpu_ours += c1 - c0;
    cpu_cgi += c2 - c1;
  }
  double p_ours = median(pt_ours);
  double p_cgi = median(pt_cgi);
  double p_floor = median(pt_floor);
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
  std::cout << fmt::format("{} parallel clones (median of {}): ours {:.3f}s, git http-backend {:.3f}s, --no-local {:.3f}s\n",
                           o.parallel, o.rounds, p_ours, p_cgi, p_floor);
  std::cout << fmt::format("  ours / http-backend = {:.3f} (goal <= 1.05), ours / floor = {:.3f}\n", p_ours / p_cgi,
                           p_ours / p_floor);
  std::cout << fmt::format("  server CPU over those rounds: ours {:.2f}s, the CGI server in front of http-backend {:.2f}s\n",
                           cpu_ours, cpu_cgi);
  std::cout << fmt::format("server resident set: {} KiB before, peak {} KiB while serving; growth {:.1f}% of the pack\n",
                           rss_before, rss_peak.load(),
                           100.0 * static_cast<double>(rss_peak.load() - rss_before) * 1024.0 /
                               static_cast<double>(std::max<std::uintmax_t>(pack_bytes, 1)));

  std::cout.flush();
  front.stop();
  fs::remove_all(base);
  return 0;
}
