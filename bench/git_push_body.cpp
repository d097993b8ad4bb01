// What a push body costs before git or the authorization sees it. In one
// run, through our front door with the push handler (in this process, every
// push authorised), it times two requests of --size-mb each:
//   - a push of normal shape: one command, a flush, and a pack of
//     incompressible history, which git unpacks;
//   - a body of valid command pkt-lines that never flushes, which the route
//     must refuse (413) in time linear in its size.
// The refusal should take at most twice as long as the push.
// Usage: bench_git_push_body [--size-mb 128] [--rounds 3]
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "bench/git_bench.hpp"
#include "bench/push_route.hpp"
#include "bench/runner.hpp"
#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "platform/process/spawn.hpp"
#include "src/git/names.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/body_limits.hpp"
#include "tests/support/front_door_server.hpp"
#include "tests/support/git_http_client.hpp"

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
namespace pp = platform::process;
using Clock = std::chrono::steady_clock;
using vesk::bench::median;
using vesk::git::protocol::PktLine;

namespace {

struct Options {
  int size_mb = 128;
  int rounds = 3;
};

// git's standard output, or nothing (its error printed) when it fails.
std::optional<std::string> git_output(const fs::path& dir, std::vector<std::string> args,
                                      std::optional<std::string> input = std::nullopt) {
  pp::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  cmd.env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir.string());
  auto r = input ? pp::run_capture(cmd, *input) : pp::run_capture(cmd);
  if (!r || !r->status.success()) {
    std::cerr << "git failed: " << (r ? r->stderr_data : r.error().display()) << "\n";
    return std::nullopt;
  }
  return r->stdout_data;
}

// `data` a MiB at a time.
vesk::testing::BodyPieces slices(const std::string& data) {
  auto at = std::make_shared<std::size_t>(0);
  return [&data, at]() -> std::optional<std::string> {
    if (*at >= data.size()) return std::nullopt;
    std::string piece = data.substr(*at, 1 << 20);
    *at += piece.size();
    return piece;
  };
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  vesk::bench::read_int_options(argc, argv, {{"--size-mb", &o.size_mb}, {"--rounds", &o.rounds}});
  pp::ignore_sigpipe();
  const std::size_t size = static_cast<std::size_t>(o.size_mb) << 20;
  if (size <= vesk::http::body_limits::kMaxCommandSection) {
    std::cerr << "--size-mb must be above the command-section limit of "
              << (vesk::http::body_limits::kMaxCommandSection >> 20) << " MiB\n";
    return 2;
  }

  auto base = fs::temp_directory_path() / ("vesk-bench-push-body-" + platform::random_alnum(8));
  const fs::path work = base / "work";
  const fs::path root = base / "git";
  fs::create_directories(work);
  struct RemoveAtEnd {
    fs::path dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_at_end{base};
  if (!vesk::bench::run_git(work, {"init", "--quiet", "--initial-branch=main", "."}) ||
      !vesk::bench::run_git(work, {"fast-import", "--quiet"}, vesk::bench::random_history(o.size_mb, 64, 11)))
    return 1;
  auto tip = git_output(work, {"rev-parse", "main"});
  auto pack = tip ? git_output(work, {"pack-objects", "--stdout", "--revs", "-q"}, "main\n") : std::nullopt;
  if (!pack) return 1;
  tip->resize(40);
  const std::string pushed =
      PktLine::data(std::string(40, '0') + " " + *tip + " refs/heads/main" + std::string(1, '\0') + "report-status")
          .encode() +
      "0000" + *pack;
  // Ref updates of ordinary length that never reach their flush.
  const std::string update =
      PktLine::data(std::string(40, '0') + " " + *tip + " refs/heads/topic/" + std::string(60, 'x') + "\n").encode();
  std::string mib;
  while (mib.size() + update.size() <= (1 << 20)) mib += update;
  const std::size_t endless_pieces = size / mib.size();

  const std::string npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  vesk::testing::FrontDoorServer front(vesk::testing::git_front_door(vesk::bench::authorise_all_push_route(root)),
                                       vesk::bench::front_door_threads());
  vesk::git::storage::LocalGitStorage storage(root);
  auto fresh_view = [&](const std::string& id) {
    auto view = *vesk::git::resolve_repo_path(root, npub, id);
    return static_cast<bool>(storage.create_thin_view(*vesk::git::storage::FamilyKey::sha1(id), view));
  };
  auto target = [&](const std::string& id) { return "/" + npub + "/" + id + ".git/git-receive-pack"; };
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/x-git-receive-pack-request"}};

  std::vector<double> t_push, t_refused;
  for (int r = 0; r < o.rounds; ++r) {  // interleaved, so load drifts hit both alike
    const std::string id = "push" + std::to_string(r);
    if (!fresh_view(id)) return 1;
    auto t0 = Clock::now();
    auto res = vesk::testing::http_post_pieces(front.port, target(id), pushed.size(), slices(pushed), headers);
    t_push.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (res.result() != bhttp::status::ok || res.body().find("ok refs/heads/main") == std::string::npos) {
      std::cerr << "the push failed: " << res.result_int() << " " << res.body() << "\n";
      return 1;
    }

    auto [endless, length] = vesk::testing::repeated_pieces({mib}, endless_pieces);
    t0 = Clock::now();
    res = vesk::testing::http_post_pieces(front.port, target(id), length, endless, headers);
    t_refused.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (res.result() != bhttp::status::payload_too_large) {
      std::cerr << "the endless command section was not refused: " << res.result_int() << " " << res.body() << "\n";
      return 1;
    }
  }

  std::cout << fmt::format("push of normal shape: {:.1f} MiB (pack {:.1f} MiB), {:.3f}s (median of {})\n",
                           pushed.size() / 1048576.0, pack->size() / 1048576.0, median(t_push), o.rounds);
  std::cout << fmt::format("command section without a flush: {:.1f} MiB, refused in {:.3f}s (median of {})\n",
                           mib.size() * endless_pieces / 1048576.0, median(t_refused), o.rounds);
  std::cout << fmt::format("  refused / pushed = {:.3f} (goal <= 2.0), {}\n", median(t_refused) / median(t_push),
                           bench::load_average());
  std::cout.flush();
  front.stop();
  return 0;
}
