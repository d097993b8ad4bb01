// Cost of starting a child: platform::process::spawn (every child the server
// starts: git for each request, fetches, maintenance) against a bare
// posix_spawnp of the same program with the same streams, in alternating
// slices so that the load of other processes falls on both alike; one
// thread at a time and several at once, from the runtime's threads (where
// the server starts its children) and from other threads (which hand the
// start to a thread of the spawner's). Prints ours / bare.
// Usage: bench_process_spawn [--children 400] [--threads 8] [--rounds 5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/process/run_marker.hpp"
#include "platform/process/spawn.hpp"

namespace pp = platform::process;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// git itself, as the server runs it most: its start-up is part of both.
const char* kProgram = std::getenv("SPAWN_PROGRAM") ? std::getenv("SPAWN_PROGRAM") : "git";

void bare_once() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  char arg0[] = "git", arg1[] = "--version";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, kProgram, &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

void ours_once() {
  pp::Command cmd(kProgram, {"--version"});
  cmd.stdout_mode = pp::Stdio::Null;
  cmd.stderr_mode = pp::Stdio::Null;
  auto child = pp::spawn(cmd);
  if (!child) std::abort();
  int st = 0;
  ::waitpid(child->pid, &st, 0);
}

// Seconds for `children` starts spread over `threads` threads, which count
// as the runtime's with `runtime`.
double timed(const std::function<void()>& once, int children, int threads, bool runtime) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      platform::async::detail::mark_runtime_thread(runtime);
      for (int i = t; i < children; i += threads) once();
    });
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int children = flag(argc, argv, "--children", 400);
  const int threads = flag(argc, argv, "--threads", 8);
  const int rounds = flag(argc, argv, "--rounds", 5);
  // As in the server, every child carries the run's mark.
  pp::mark_children("/var/lib/vesk-quorl/git");
  ours_once();  // the spawner's threads exist before the clock runs
  for (const bool runtime : {true, false}) {
    for (const int n : {1, threads}) {
      std::vector<double> bare, ours;
      for (int r = 0; r < rounds; ++r) {
        bare.push_back(timed(bare_once, children, n, runtime));
        ours.push_back(timed(ours_once, children, n, runtime));
      }
      const double b = median(bare), o = median(ours);
      fmt::print("{} children from {} {} thread(s) (median of {}): ours {:.1f} us each, posix_spawnp {:.1f} us each\n",
                 children, n, runtime ? "runtime" : "other", rounds, o * 1e6 / children, b * 1e6 / children);
      fmt::print("  ours / posix_spawnp = {:.3f} (goal <= 1.10{})\n", o / b, runtime ? "" : "; off the hot road");
    }
  }
  return 0;
}
