#pragma once
// The task that owns a running `git receive-pack` until its end: it waits
// for the request to be fed to git, passes git's output to the client (unchanged, or through
// the status pump that collects git's report for the rebuilt one), waits for
// git, settles or retains the pushed history, releases the family write
// lease and the repository read lock, and runs post-push promotion while a
// keepalive tells side-band clients that the push is being finalized. The
// client gets the end of the response only after promotion.
//
// The task owns everything it touches and outlives the HTTP connection: a
// client that goes away breaks the response, never the bookkeeping.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/oneshot.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/git/storage/push_quarantine.hpp"
#include "src/git/storage/write_lease.hpp"
#include "src/git/subprocess/git_subprocess.hpp"
#include "src/http/git/push/plan.hpp"
#include "src/http/git/push/receive_pack_services.hpp"
#include "src/http/git/receive_pack_body.hpp"
#include "src/http/git/streaming.hpp"
#include "src/metrics/metrics.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"
#include "src/purgatory/helpers.hpp"

namespace vesk::git::handlers {

struct ReceivePackOutput {
  subprocess::GitSubprocess child;
  // How feeding git's standard input ended: the handler writes the request
  // (it owns the connection's body) and reports here.
  platform::async::OneshotReceiver<platform::Result<FedInput>> input_fed;
  platform::process::Pipe out;
  std::optional<platform::process::Pipe> err;
  std::string request_body;  // the normalized command section, for the side-band test
  FrameSender tx;
  std::filesystem::path view;
  std::filesystem::path git_data_root;
  std::string identifier;
  std::shared_ptr<const ReceivePackServices> services;
  std::optional<metrics::Metrics> metrics;
  std::optional<nostr::lifecycle::LifecycleReadGuard> read_guard;
  storage::LocalGitStorage storage;
  storage::FamilyKey family;
  std::optional<storage::FamilyWriteLease> lease;
  std::vector<purgatory::helpers::RefUpdate> commands;
  std::set<std::string> pushed_commits;
  std::optional<receive_pack_plan::ReceivePackPlan> plan;
  bool staged = false;
  // Counted in before git started; what a cut push left is removed by it.
  std::optional<storage::PushQuarantine> quarantine;
  // From the read lock's release to the promotion's end: a deletion request
  // of the identifier waits for it.
  nostr::lifecycle::PromotionMark promoting;
};

// Runs the push to its end; spawn it detached on a strand of its own.
boost::asio::awaitable<void> stream_receive_pack_output(std::unique_ptr<ReceivePackOutput> task);

// The plain pump: forwards git's output as it arrives but holds back its
// last four bytes; a trailing flush packet is kept for the end of the
// response. A response that closes meanwhile (its client went) ends it
// ("push output interrupted"). Call it on a strand (the push task's own).
struct PlainPumpOutcome {
  bool output_sent = false;
  std::optional<std::string> final_bytes;
};
boost::asio::awaitable<platform::Result<PlainPumpOutcome>> pump_receive_pack_stdout_to_channel(
    platform::process::Pipe& out, const FrameSender& tx);

}  // namespace vesk::git::handlers
