#pragma once
// The outbound git commands of the purgatory fetch (ls-remote and fetch
// against clone URLs named by events): a command line that cannot be
// redirected, proxied, prompted or handed to another transport, admitted by
// the per-domain budget, run in a process group of its own under an
// inactivity watchdog, with bounded captured output.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"
#include "src/purgatory/sync/budget.hpp"

namespace vesk::purgatory::sync {

// Why a command runs.
enum class FetchRole { Primary = 0, Hedge = 1, Integrity = 2 };
std::string_view fetch_role_label(FetchRole role);  // "primary", "hedge", "integrity"

inline constexpr std::string_view kOpLsRemote = "ls_remote";
inline constexpr std::string_view kOpFetchBatch = "fetch_batch";
inline constexpr std::string_view kOpFetchResidual = "fetch_residual";

inline constexpr std::size_t kListingCaptureBound = 16u << 20;
inline constexpr std::size_t kStdoutCaptureBound = 1u << 20;
inline constexpr std::size_t kStderrCaptureBound = 4u << 20;
inline constexpr std::size_t kDrainChunk = 8192;

// The watchdog's timings. The defaults are the production ones; tests pass
// shorter ones.
struct GitWatchdogTimings {
  std::chrono::milliseconds inactivity_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds termination_grace{std::chrono::seconds(10)};
  std::chrono::milliseconds first_progress{std::chrono::seconds(60)};
  std::chrono::milliseconds progress_interval{std::chrono::seconds(300)};
};

// A command that could not run (or could not be watched to its end), or a
// deferral by the budget, which the caller may wait out.
struct GitCommandError {
  platform::Error error;
  std::optional<GitBudgetDeferred> deferred;

  static GitCommandError from_deferral(GitBudgetDeferred d) {
    platform::Error e(d.display(), platform::ErrorKind::Busy);
    return GitCommandError{std::move(e), std::move(d)};
  }
  GitCommandError&& context(std::string outer) && {
    error.context(std::move(outer));
    return std::move(*this);
  }
  std::string display() const { return error.display(); }
};

template <class T>
using GitResult = std::expected<T, GitCommandError>;

// What one command that ran to its end gave back, whatever its exit status.
struct ObservedGitOutput {
  platform::process::ExitStatus status;
  std::string stdout_data;  // at most the capture bound
  std::string stderr_data;
  std::uint64_t stdout_total = 0;
  std::uint64_t stderr_total = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool stalled = false;  // the watchdog stopped it
};

// Progress of one running command, shared by the runner and its two drains.
struct GitOutputActivity {
  std::atomic<std::uint64_t> last_output_ms{0};
  std::atomic<std::uint64_t> stdout_bytes{0};
  std::atomic<std::uint64_t> stderr_bytes{0};
};

// Reads a pipe to its end in 8192-byte steps, keeping at most `capture_limit`
// bytes and counting everything in `activity`.
boost::asio::awaitable<platform::Result<std::string>> drain_git_stream(
    platform::process::Pipe pipe, std::size_t capture_limit, bool is_stdout,
    std::shared_ptr<GitOutputActivity> activity, std::chrono::steady_clock::time_point started);

struct HardenedGitOptions {
  std::optional<std::filesystem::path> object_directory;
  std::optional<std::string> negotiation_algorithm;  // "noop"
  std::optional<std::string> resolve_entry;          // "host:port:addr1,addr2"
  std::optional<std::string> authorization;          // the value after "Authorization: "
};

// The ready-to-spawn command. The authorization header travels in git's
// configuration environment, never on the command line where every local
// user can read it.
platform::process::Command hardened_git_command(const std::filesystem::path& working_directory,
                                                const HardenedGitOptions& options, std::vector<std::string> args);

// Admits (through `reservation` when given, else the budget), runs and
// watches one command. A deferral starts nothing.
boost::asio::awaitable<GitResult<ObservedGitOutput>> run_budgeted_git_command(
    GitCommandBudget& budget, GitCommandReservation* reservation, std::string domain, std::string_view operation,
    FetchRole role, platform::process::Command command, GitWatchdogTimings timings = {});

}  // namespace vesk::purgatory::sync
