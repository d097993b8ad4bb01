#pragma once
// Helpers the git benchmarks share: running stock `git` with a clean
// configuration and a fast-import stream of incompressible history.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "platform/process/run.hpp"
#include "platform/async/cpus.hpp"

namespace vesk::bench {

// Runs `git args...` in dir, ignoring the system and user configuration and
// never prompting; input, if any, is fed on standard input. Prints git's
// error output and returns false when it fails.
inline bool run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                    std::optional<std::string> input = std::nullopt) {
  namespace pp = platform::process;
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

// fast-import stream of `commits` commits on refs/heads/main, each adding one
// file of random bytes (from `seed`), about size_mb MiB in all.
inline std::string random_history(int size_mb, int commits, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t total = static_cast<std::size_t>(size_mb) * 1024 * 1024;
  const std::size_t per_commit = total / commits;
  std::string s;
  s.reserve(total + static_cast<std::size_t>(commits) * 200);
  std::string blob(per_commit, '\0');
  for (int i = 0; i < commits; ++i) {
    for (std::size_t k = 0; k + 8 <= blob.size(); k += 8) {
      auto v = rng();
      std::memcpy(blob.data() + k, &v, 8);
    }
    s += fmt::format("commit refs/heads/main\ncommitter b <b@example.invalid> {} +0000\ndata 9\ncommit {:02}\n",
                     1700000000 + i, i % 100);
    s += fmt::format("M 100644 inline f{}.bin\ndata {}\n", i, blob.size());
    s += blob;
    s += "\n";
  }
  return s;
}

// Sets each named integer option given as "--name value" on the command line.
inline void read_int_options(int argc, char** argv, std::initializer_list<std::pair<std::string_view, int*>> options) {
  for (int i = 1; i + 1 < argc; i += 2)
    for (const auto& [name, value] : options)
      if (name == argv[i]) *value = std::atoi(argv[i + 1]);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Threads for our front door: half the hardware threads, at least two.
inline unsigned front_door_threads() { return std::max(2u, platform::async::usable_cpus() / 2); }

}  // namespace vesk::bench
