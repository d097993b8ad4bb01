// Cost of counting a copy between repositories in as a direct writer of the
// family's objects (git::storage::run_writing_objects: every promotion copy,
// staging promotion and recovery fetch) against the same `git fetch` of one
// new commit through a plain run_capture, copy by copy in turn, into a
// family that holds many packs (the registration lists them). Also the
// registration alone: DirectObjectWrite::begin and a successful end.
// Usage: bench_object_copy [--copies 60] [--packs 64] [--rounds 5]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/process/run.hpp"
#include "src/git/git_command.hpp"
#include "src/git/storage/git_leftovers.hpp"

namespace fs = std::filesystem;
namespace pp = platform::process;
using Clock = std::chrono::steady_clock;

namespace {

std::string must(const fs::path& dir, std::vector<std::string> args, std::string_view input = {}) {
  pp::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  cmd.env("GIT_AUTHOR_NAME", "b").env("GIT_AUTHOR_EMAIL", "b@example.invalid");
  cmd.env("GIT_COMMITTER_NAME", "b").env("GIT_COMMITTER_EMAIL", "b@example.invalid");
  auto r = pp::run_capture(cmd, input);
  if (!r || !r->status.success()) {
    fmt::print(stderr, "git failed: {}\n", r ? r->stderr_data : r.error().display());
    std::exit(1);
  }
  std::string out = r->stdout_data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int copies = flag(argc, argv, "--copies", 60);
  const int packs = flag(argc, argv, "--packs", 64);
  const int rounds = flag(argc, argv, "--rounds", 5);
  const fs::path dir = fs::temp_directory_path() / ("vesk-bench-copy-" + platform::random_alnum(8));
  const fs::path source = dir / "source.git", family = dir / "family.git";
  fs::create_directories(dir);
  must(dir, {"init", "--bare", "--quiet", source.string()});
  must(dir, {"init", "--bare", "--quiet", family.string()});
  for (int i = 0; i < packs; ++i) {
    const std::string blob = must(family, {"hash-object", "-w", "--stdin"}, "pack " + std::to_string(i));
    must(family, {"pack-objects", "-q", "objects/pack/pack"}, blob + "\n");
  }
  // One commit a copy, each without a parent: every copy brings as much.
  const int total = copies * rounds * 2;
  std::vector<std::string> commits;
  const std::string tree = must(source, {"mktree"}, "");
  for (int i = 0; i < total; ++i) commits.push_back(must(source, {"commit-tree", tree, "-m", std::to_string(i)}));

  std::size_t next = 0;
  auto copy = [&](bool counted) {
    pp::Command cmd = vesk::git::git_command({"fetch", "--end-of-options", source.string(), commits[next++]});
    cmd.cwd = family;
    auto r = counted ? vesk::git::storage::run_writing_objects(cmd) : pp::run_capture(cmd);
    if (!r || !r->status.success()) std::exit(1);
  };
  // Copy by copy in turn, so that the load of other processes falls on
  // both alike.
  std::vector<double> plain, counted;
  for (int r = 0; r < rounds; ++r) {
    double sums[2] = {0, 0};
    for (int i = 0; i < copies * 2; ++i) {
      const bool ours = (i + r) % 2 == 1;
      const auto start = Clock::now();
      copy(ours);
      sums[ours] += std::chrono::duration<double>(Clock::now() - start).count();
    }
    plain.push_back(sums[0]);
    counted.push_back(sums[1]);
  }
  const double p = median(plain), c = median(counted);
  fmt::print("{} copies into a family of {} packs (median of {}): counted in {:.0f} us each, plain {:.0f} us each\n",
             copies, packs, rounds, c * 1e6 / copies, p * 1e6 / copies);
  fmt::print("  counted / plain = {:.3f} (both run git alike: the difference is the registration and noise)\n",
             c / p);

  constexpr int kRegistrations = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kRegistrations; ++i) {
    auto write = vesk::git::storage::DirectObjectWrite::begin(family / "objects");
    (void)write.end(false);
  }
  const double each = std::chrono::duration<double>(Clock::now() - start).count() / kRegistrations;
  fmt::print("  the registration alone: {:.1f} us each, {:.2f}% of a plain copy (goal <= 1%)\n", each * 1e6,
             100 * each * copies / p);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
