#include "src/http/prs/push_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/http/git/git_error.hpp"
#include "src/http/git/push/cut_push.hpp"
#include "src/http/git/push/push_history.hpp"
#include "src/http/git/push/receive_pack_keepalive.hpp"
#include "src/http/git/push/receive_pack_output.hpp"
#include "src/quorl06/receive.hpp"

namespace vesk::quorl06::receive {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace pp = platform::process;
namespace gh = git::handlers;
namespace ga = git::authorization;
namespace fs = std::filesystem;
using git::protocol::GitService;
using platform::ErrorKind;

namespace {

constexpr std::string_view kNostrPrefix = "refs/nostr/";

using gh::BranchFailed;

bool is_deletion(const RefUpdate& c) { return c.new_oid == purgatory::helpers::kZeroOid; }

asio::awaitable<void> drain_stderr(pp::Pipe pipe, pa::OneshotSender<std::string> tx) {
  auto bytes = co_await gh::read_stderr_to_end(std::move(pipe));
  (void)tx.send(std::move(bytes));
}

asio::awaitable<std::string> collect_stderr(bool running, pa::OneshotReceiver<std::string>& rx) {
  if (!running) co_return std::string();
  auto bytes = co_await rx.recv();
  if (!bytes) co_return std::string();
  co_return std::move(*bytes);
}

asio::awaitable<void> send_error(const gh::FrameSender& tx, platform::Error error) {
  gh::BodyFrame frame{std::unexpected(std::move(error))};
  (void)co_await tx.send(std::move(frame));
}

asio::awaitable<void> await_input(PrsPushTask& t) {
  auto fed = co_await t.input_fed.recv();
  if (!fed) throw BranchFailed(platform::Error("push client disconnected", ErrorKind::Closed));
  if (!*fed) throw BranchFailed(std::move(fed->error()));
  if ((*fed)->git_stopped_reading) VESK_LOG_DEBUG(kLogTarget, "/prs/ git receive-pack stopped reading its input early");
}

asio::awaitable<gh::PlainPumpOutcome> pump_output(PrsPushTask& t) {
  auto pumped = co_await gh::pump_receive_pack_stdout_to_channel(t.out, t.tx);
  if (!pumped) throw BranchFailed(std::move(pumped.error()));
  co_return std::move(*pumped);
}

asio::awaitable<std::vector<RefUpdate>> landed_updates(const fs::path& repo, const std::vector<RefUpdate>& commands) {
  auto job = [repo, commands] { return gh::landed_updates(repo, commands); };
  co_return co_await pa::run_blocking(std::move(job));
}

asio::awaitable<bool> repo_exists(const fs::path& repo) {
  auto job = [repo] {
    std::error_code ec;
    return fs::exists(repo, ec);
  };
  co_return co_await pa::run_blocking(std::move(job));
}

// Checks what landed, settles or retains it, releases the lease and ends
// the push; true when the repository is still there afterwards. `stored`
// receives the refs that fit a stored event.
asio::awaitable<bool> settle_landed(PrsPushTask& t, const std::vector<RefUpdate>& landed,
                                    std::vector<StoredPrRef>& stored) {
  const auto& env = t.services->promotion;
  purgatory::Purgatory held = env.purgatory;  // a handle on the shared maps
  co_await post_push_validate(landed, t.repo, t.scope, *env.database, held, &stored);
  if (t.staged) {
    co_await gh::settle_staged_push(t.repo);
  } else if (t.lease) {
    auto job = [storage = t.storage, family = t.family, repo = t.repo, commands = landed] {
      gh::retain_accepted_tips(storage, family, repo, commands);
    };
    co_await pa::run_blocking(std::move(job));
  }
  t.lease.reset();
  auto finish = [state = t.state, repo = t.repo] { return finish_prs_receive_pack(*state, repo); };
  const bool removed = co_await pa::run_blocking(std::move(finish));
  if (removed) co_return false;
  co_return co_await repo_exists(t.repo);
}

// Promotes the held pull requests whose commits the push brought, and
// mirrors them, and the stored ones the push fits, into the announced
// repositories.
asio::awaitable<void> promote(PrsPushTask& t, const std::vector<RefUpdate>& landed,
                              const std::vector<StoredPrRef>& stored) {
  t.accept->release();
  auto pass = co_await git::sync::process_newly_available_git_data(t.repo, gh::pushed_commit_set(landed),
                                                                  t.services->promotion);
  const auto& env = t.services->promotion;
  if (!stored.empty()) {
    // A deletion of one of these pull requests that came meanwhile either
    // is seen here, or removes what the mirror writes once it has the lock.
    auto guard = co_await t.state->accept.lock();
    for (const auto& pr : stored) {
      if (t.services->deletion) {
        auto refused = co_await t.services->deletion->refuses_pull_request_ref(pr.event.id, pr.event.pubkey, pr.event);
        if (refused) {
          VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ receive-pack: not mirroring {}{}: {}", kNostrPrefix,
                                                 pr.event.id.hex(), *refused));
          continue;
        }
      }
      co_await git::sync::mirror_prs_pr_to_announced_repos(t.repo, pr.event, pr.commit, env.database, env.git_root,
                                                          pass);
    }
  }
  for (const auto& e : pass.errors)
    VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ receive-pack: post-push processing failed for {}/{}: {}",
                                          t.scope.submitter.hex(), t.scope.identifier, e));
  if (pass.prs_released || pass.repos_synced)
    VESK_LOG_INFO(kLogTarget, fmt::format("/prs/ receive-pack: {} PR(s) released, {} repo(s) synced for {}/{}",
                                          pass.prs_released, pass.repos_synced, t.scope.submitter.hex(),
                                          t.scope.identifier));
}

// Where git wrote the push's objects.
std::filesystem::path written_objects(const PrsPushTask& t) {
  return t.lease && !t.staged ? t.lease->objects_path : t.repo / "objects";
}

asio::awaitable<void> end_push(PrsPushTask& t) {
  auto finish = [state = t.state, repo = t.repo] { return finish_prs_receive_pack(*state, repo); };
  (void)co_await pa::run_blocking(std::move(finish));
}

}  // namespace

asio::awaitable<void> post_push_validate(const std::vector<RefUpdate>& commands, const fs::path& repo,
                                         const ga::PrsScope& scope, corvex::Corvex& db,
                                         purgatory::Purgatory& purgatory, std::vector<StoredPrRef>* stored) {
  for (const auto& c : commands) {
    if (!c.ref_name.starts_with(kNostrPrefix)) continue;  // refused before git ran
    const std::string id = c.ref_name.substr(kNostrPrefix.size());
    std::optional<std::string> refusal;
    bool settled = false;
    // A second look only when another entry took the id between the check
    // and the claim.
    for (int attempt = 0; attempt < 2 && !settled && !refusal; ++attempt) {
      auto checked = co_await ga::pre_validate_refs_nostr_push(c.ref_name, c.new_oid, db, purgatory, &scope);
      if (auto* r = std::get_if<ga::NostrRefPreValidation::Refused>(&checked.outcome)) {
        refusal = r->reason;
      } else if (auto* known = std::get_if<ga::NostrRefPreValidation::KnownEvent>(&checked.outcome)) {
        VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ post-push: {} validated against DB/purgatory", c.ref_name));
        if (stored && known->accepted && !is_deletion(c)) stored->push_back(StoredPrRef{known->event, c.new_oid});
        settled = true;
      } else if (is_deletion(c)) {
        settled = true;  // nothing to hold for a ref that is gone
      } else if (std::holds_alternative<ga::NostrRefPreValidation::ExistingPlaceholder>(checked.outcome)) {
        VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ post-push: {} validated against DB/purgatory", c.ref_name));
        // This scope's own placeholder follows the ref to its new commit;
        // an unscoped one (an owner repository's) stays as it is.
        (void)purgatory.claim_prs_pr_placeholder(id, c.new_oid, scope.submitter, scope.identifier);
        settled = true;
      } else if (purgatory.claim_prs_pr_placeholder(id, c.new_oid, scope.submitter, scope.identifier)) {
        VESK_LOG_DEBUG(kLogTarget,
                       fmt::format("/prs/ post-push: added scoped PR placeholder for {} awaiting matching event", c.ref_name));
        settled = true;
      }
    }
    if (settled || is_deletion(c)) continue;  // a deleted ref is gone either way
    if (!refusal) refusal = "the event id was taken by another entry during the push";
    VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ post-push: deleting {} — race-window mismatch ({})", c.ref_name, *refusal));
    // The held event stays: an unauthenticated push that contradicts it
    // must not remove a signed event.
    auto job = [repo, ref = c.ref_name] { return git::delete_ref(repo, ref); };
    auto deleted = co_await pa::run_blocking(std::move(job));
    if (!deleted)
      VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ post-push: deleting {} failed: {}", c.ref_name, deleted.error()));
  }
}

asio::awaitable<void> stream_prs_receive_pack_output(std::unique_ptr<PrsPushTask> task) {
  PrsPushTask& t = *task;
  // Filled once git has run: the landed refs whose event is stored.
  std::vector<StoredPrRef> stored_refs;
  auto ex = co_await asio::this_coro::executor;
  const metrics::Metrics* m = t.services->metrics ? &*t.services->metrics : nullptr;

  auto [etx, erx] = pa::oneshot<std::string>();
  const bool stderr_running = t.err.has_value();
  if (stderr_running) asio::co_spawn(ex, drain_stderr(std::move(*t.err), std::move(etx)), asio::detached);

  auto ran = co_await gh::run_push_branches(await_input(t), pump_output(t));
  if (!ran) {
    // The client went away (or git's output broke): git is stopped, or
    // finishes on its own, and what it wrote is checked as after any push.
    auto cut = co_await gh::end_cut_push(t.child, t.out, ran.error().input_ended, t.quarantine, t.repo, t.commands,
                                         kLogTarget);
    if (cut.status && cut.status->signal)
      co_await gh::remove_killed_git_leftovers(t.lease.has_value(), t.repo, written_objects(t), kLogTarget);
    (void)co_await collect_stderr(stderr_running, erx);
    VESK_LOG_DEBUG(kLogTarget, "/prs/ git-receive-pack stopped: " + ran.error().error.display(),
                   platform::log::field("repository", t.repo.string()));
    const auto& landed = cut.landed;
    const bool wrote = std::any_of(landed.begin(), landed.end(), [](const RefUpdate& c) { return !is_deletion(c); });
    if (!landed.empty()) {
      const bool exists = co_await settle_landed(t, landed, stored_refs);
      if (exists && wrote && cut.completed()) co_await promote(t, landed, stored_refs);
    } else {
      t.lease.reset();
      co_await end_push(t);
    }
    gh::record_git_operation(m, "push", cut.completed() ? "success" : "error");
    co_await send_error(t.tx, std::move(ran.error().error));
    co_return;
  }
  gh::PlainPumpOutcome outcome = std::move(*ran);

  auto status = co_await t.child.wait();
  if (!status) {
    co_await send_error(t.tx, status.error());
    t.lease.reset();
    co_await end_push(t);
    gh::record_git_operation(m, "push", "error");
    co_return;
  }
  co_await gh::end_push_quarantine(t.quarantine, status->signal.has_value(), kLogTarget);
  if (status->signal)
    co_await gh::remove_killed_git_leftovers(t.lease.has_value(), t.repo, written_objects(t), kLogTarget);
  std::string err_raw = co_await collect_stderr(stderr_running, erx);

  if (!status->success()) {
    bool output_sent = outcome.output_sent;
    if (outcome.final_bytes) {
      auto sent = co_await gh::send_body_bytes(t.tx, std::move(*outcome.final_bytes));
      if (!sent) {
        t.lease.reset();
        co_await end_push(t);
        gh::record_git_operation(m, "push", "error");
        co_return;
      }
      output_sent = true;
    }
    gh::record_git_operation(m, "push", "error");
    const std::string err_text = gh::lossy_utf8(err_raw);
    const std::string trimmed(gh::trim_whitespace(err_text));
    std::string message;
    if (status->code == 128 && !err_raw.empty()) {
      VESK_LOG_WARN(kLogTarget, "/prs/ git-receive-pack protocol error (returning ERR pkt-line): " + trimmed);
      message = err_text;
    } else {
      VESK_LOG_ERROR(kLogTarget, "/prs/ git-receive-pack failed (transport): " + trimmed);
      message = trimmed.empty() ? "git receive-pack failed with code " + gh::debug_exit_code(status->code) : err_text;
    }
    if (!output_sent)
      (void)co_await gh::send_body_bytes(t.tx, gh::err_pktline_frame(GitService::ReceivePack, message, t.request_body));
    t.lease.reset();
    co_await end_push(t);
    co_return;
  }

  VESK_LOG_DEBUG(kLogTarget, "/prs/ git-receive-pack stream completed successfully");
  auto landed = co_await landed_updates(t.repo, t.commands);
  const bool exists = co_await settle_landed(t, landed, stored_refs);

  if (exists) {
    // Side-band clients hear that the push is being finalized while the
    // report's end waits for promotion.
    std::optional<gh::ReceivePackKeepalive> keepalive;
    if (outcome.final_bytes && gh::client_negotiated_sideband_64k(t.request_body))
      keepalive.emplace(gh::ReceivePackKeepalive::spawn(ex, t.tx, std::chrono::seconds(5)));
    co_await promote(t, landed, stored_refs);
    if (keepalive) co_await keepalive->stop();
  }

  bool sent = true;
  if (outcome.final_bytes) sent = (co_await gh::send_body_bytes(t.tx, std::move(*outcome.final_bytes))).has_value();
  gh::record_git_operation(m, "push", sent ? "success" : "error");
}

}  // namespace vesk::quorl06::receive
