#pragma once
// The task that owns a running `git receive-pack` of a contributor push
// until its end: it passes git's output to the client (holding back the
// final flush), waits for git, checks every ref that landed against its
// pull-request event once more (post_push_validate), settles or retains the
// pushed history, releases the family write lease, ends the push under the
// path lock (which may remove an emptied repository) and runs promotion
// before the client gets the end of the report.
//
// The task owns everything it touches and outlives the HTTP connection: a
// client that goes away after git wrote refs still gets them checked, so a
// ref that no event allows does not stay and an early ref gets its
// placeholder.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/async/oneshot.hpp"
#include "src/authorization/nostr_refs.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/git/storage/push_quarantine.hpp"
#include "src/git/storage/write_lease.hpp"
#include "src/git/subprocess/git_subprocess.hpp"
#include "src/http/git/receive_pack_body.hpp"
#include "src/http/git/streaming.hpp"
#include "src/http/prs/push_services.hpp"
#include "src/purgatory/helpers.hpp"
#include "src/quorl06/locks.hpp"

namespace vesk::quorl06::receive {

using purgatory::helpers::RefUpdate;

// The accept lock of a push, taken by the handler at the end of the upload
// and let go by the task: the two may run at once when git's output breaks
// before the upload ends.
class AcceptHold {
 public:
  void hold(platform::async::AsyncMutex::Guard guard) {
    std::lock_guard lock(mu_);
    guard_ = std::move(guard);
  }
  void release() {
    platform::async::AsyncMutex::Guard gone;
    std::lock_guard lock(mu_);
    gone = std::move(guard_);
  }

 private:
  std::mutex mu_;
  platform::async::AsyncMutex::Guard guard_;  // guarded by mu_
};

struct PrsPushTask {
  git::subprocess::GitSubprocess child;
  // How feeding git's standard input ended; the handler feeds it, because
  // the request body belongs to the connection.
  platform::async::OneshotReceiver<platform::Result<git::handlers::FedInput>> input_fed;
  platform::process::Pipe out;
  std::optional<platform::process::Pipe> err;
  std::string request_body;  // the command section, for the side-band test
  git::handlers::FrameSender tx;
  std::vector<RefUpdate> commands;
  std::filesystem::path repo;
  std::shared_ptr<PrsPathState> state;  // counted in by the handler
  git::storage::LocalGitStorage storage;
  git::storage::FamilyKey family;
  // Held while git writes into the family (a thin view).
  std::optional<git::storage::FamilyWriteLease> lease;
  bool staged = false;
  git::authorization::PrsScope scope;
  std::shared_ptr<const PrsPushServices> services;
  // The repository's accept lock (PrsPathState::accept), taken by the
  // handler at the end of the upload, before its last look for deleted pull
  // requests (empty when the upload never got there); let go before the
  // promotion pass, whose hooks may wait for repository locks that a
  // deletion holds while it waits for this lock.
  std::shared_ptr<AcceptHold> accept;
  // Counted in before git started; what a cut push left is removed by it.
  std::optional<git::storage::PushQuarantine> quarantine;
};

// Runs the push to its end; spawn it detached on a strand of its own.
boost::asio::awaitable<void> stream_prs_receive_pack_output(std::unique_ptr<PrsPushTask> task);

// After git has written the refs: each update is checked as before git ran.
// A ref that now contradicts its event is deleted from `repo` (the client's
// report is not changed); an id that still names no event gets a placeholder
// of this scope, unless another entry holds the id by then. An entry of
// another scope, an unscoped one included, is never taken over. Deletions
// record nothing.
// A landed ref whose pull-request event is already stored: nothing holds
// it, so the push itself mirrors it into the announced repositories.
struct StoredPrRef {
  platform::nostr::Event event;
  std::string commit;
};

// With `stored`, the refs that fit a stored event are added to it.
boost::asio::awaitable<void> post_push_validate(const std::vector<RefUpdate>& commands,
                                                const std::filesystem::path& repo,
                                                const git::authorization::PrsScope& scope,
                                                corvex::Corvex& db, purgatory::Purgatory& purgatory,
                                                std::vector<StoredPrRef>* stored = nullptr);

}  // namespace vesk::quorl06::receive
