// Push driver of the git smart-HTTP push side. Builds a client repository
// with a history of --size-mb of incompressible content over --commits
// commits, then, in one run, times a stock `git push` of all of it into an
// empty repository:
//   - through our front door with the push handler (in this process), into
//     a fresh thin view of a fresh family, with the server's own promotion
//     pass after git and nothing held in purgatory;
//   - through `git http-backend` behind a minimal CGI server on loopback.
// For ours it also splits the time at git's exit (seen in our own log):
// request start to git's exit, and git's exit to the client's end.
// Usage: bench_git_push [--size-mb 50] [--commits 500] [--rounds 3]
#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "bench/cgi_backend.hpp"
#include "bench/git_bench.hpp"
#include "bench/push_route.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "platform/process/spawn.hpp"
#include "src/git/names.hpp"
#include "src/git/storage/local_git_storage.hpp"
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
  int size_mb = 50;
  int commits = 500;
  int rounds = 3;
};

// Remembers when the push handler saw git exit.
class ExitClock final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view target) const override { return target == "vesk_quorl::git"; }
  void write(platform::log::Level, std::string_view, std::string_view message,
             std::span<const platform::log::Field>) override {
    if (message != "Git receive-pack stream completed successfully") return;
    std::lock_guard lock(mu_);
    last_ = Clock::now();
  }
  Clock::time_point last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  Clock::time_point last_{};
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  vesk::bench::read_int_options(argc, argv,
                                {{"--size-mb", &o.size_mb}, {"--commits", &o.commits}, {"--rounds", &o.rounds}});
  pp::ignore_sigpipe();
  auto clock = std::make_shared<ExitClock>();
  platform::log::install(clock);

  auto base = fs::temp_directory_path() / ("vesk-bench-push-" + platform::random_alnum(8));
  const fs::path work = base / "work";
  fs::create_directories(work);
  if (!run_git(work, {"init", "--quiet", "--initial-branch=main", "."}) ||
      !run_git(work, {"fast-import", "--quiet"}, random_history(o.size_mb, o.commits, 7)) ||
      !run_git(work, {"repack", "-a", "-d", "-q"}))
    return 1;

  const std::string npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  const fs::path ours_root = base / "ours";
  const fs::path cgi_root = base / "cgi";

  vesk::testing::FrontDoorServer front(vesk::testing::git_front_door(vesk::bench::authorise_all_push_route(ours_root)),
                                       vesk::bench::front_door_threads());
  const auto port = front.port;

  vesk::bench::CgiBackend cgi(cgi_root);
  vesk::git::storage::LocalGitStorage storage(ours_root);

  std::vector<double> t_ours, t_cgi, t_git, t_after;
  for (int r = 0; r < o.rounds; ++r) {  // interleaved, so load drifts hit both alike
    const std::string id = "big" + std::to_string(r);
    auto view = *vesk::git::resolve_repo_path(ours_root, npub, id);
    if (!storage.create_thin_view(*vesk::git::storage::FamilyKey::sha1(id), view)) return 1;
    auto t0 = Clock::now();
    if (!run_git(work, {"push", "--quiet", fmt::format("http://127.0.0.1:{}/{}/{}.git", port, npub, id), "main"}))
      return 1;
    auto t1 = Clock::now();
    t_ours.push_back(secs(t1 - t0));
    t_git.push_back(secs(clock->last() - t0));
    t_after.push_back(secs(t1 - clock->last()));

    auto bare = *vesk::git::resolve_repo_path(cgi_root, npub, id);
    fs::create_directories(bare.parent_path());
    if (!run_git(base, {"init", "--bare", "--quiet", bare.string()}) ||
        !run_git(bare, {"config", "http.receivepack", "true"}))
      return 1;
    auto c0 = Clock::now();
    if (!run_git(work, {"push", "--quiet", fmt::format("http://127.0.0.1:{}/{}/{}.git", cgi.port, npub, id), "main"}))
      return 1;
    t_cgi.push_back(secs(Clock::now() - c0));
  }

  std::uintmax_t pack_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / ".git" / "objects" / "pack"))
    if (e.is_regular_file()) pack_bytes += e.file_size();
  std::cout << fmt::format("history: {} commits, pack {:.1f} MiB\n", o.commits, pack_bytes / 1048576.0);
  std::cout << fmt::format("push (median of {}): ours {:.3f}s, git http-backend {:.3f}s\n", o.rounds, median(t_ours),
                           median(t_cgi));
  std::cout << fmt::format("  ours / http-backend = {:.3f} (goal <= 1.10)\n", median(t_ours) / median(t_cgi));
  std::cout << fmt::format("  ours split: start to git's exit {:.3f}s, git's exit to the client's end {:.1f} ms "
                           "(goal < 50 ms; {:.3f} of the push)\n",
                           median(t_git), 1000 * median(t_after), median(t_after) / median(t_ours));
  std::cout.flush();
  platform::log::install(nullptr);
  front.stop();
  fs::remove_all(base);
  return 0;
}
