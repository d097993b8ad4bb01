#include "src/http/git/push/receive_pack.hpp"

#include <fcntl.h>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/git_error.hpp"
#include "src/http/git/push/cut_push.hpp"
#include "src/http/git/push/push_history.hpp"
#include "src/http/git/push/receive_pack_output.hpp"
#include "src/http/git/receive_pack_body.hpp"
#include "src/http/git/streaming.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace pa = platform::async;
namespace rpp = receive_pack_plan;
using protocol::GitService;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";
constexpr int kPipeCapacity = 1024 * 1024;

asio::awaitable<bool> view_exists(const std::filesystem::path& view) {
  auto job = [p = view] {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
  };
  co_return co_await pa::run_blocking(std::move(job));
}

http::Response whole_report(std::string report) {
  http::Response r;
  r.status = bhttp::status::ok;
  r.headers.set(bhttp::field::content_type, protocol::result_content_type(GitService::ReceivePack));
  r.headers.set(bhttp::field::cache_control, "no-cache");
  r.body = std::move(report);
  return r;
}

// One push, up to the returned response. `rest` is the part of the body
// not read yet; it is moved out once git has been given it, and whatever is
// left in it afterwards the caller discards.
asio::awaitable<HandlerResult> serve_push(http::ReceivePackRequest req,
                                          std::shared_ptr<const ReceivePackServices> services,
                                          std::unique_ptr<http::ByteStream>& rest) {
  VESK_LOG_DEBUG(kTarget, "Handling receive-pack for " + req.repo.string());
  const metrics::Metrics* m = req.metrics ? &*req.metrics : nullptr;
  if (!co_await view_exists(req.repo)) co_return std::unexpected(GitError::repository_not_found());

  storage::LocalGitStorage storage(req.git_data_root);
  auto family = storage::FamilyKey::sha1(req.identifier);
  if (!family) co_return std::unexpected(GitError::storage(family.error().display()));

  auto thin_job = [storage, key = *family, view = req.repo] { return storage.is_thin_view(key, view); };
  const bool thin = co_await pa::run_blocking(std::move(thin_job));
  std::optional<storage::FamilyWriteLease> lease;
  if (thin) {
    auto taken = co_await storage.write_lease(*family);
    if (!taken) co_return std::unexpected(GitError::storage("cannot take the family write lease: " + taken.error().display()));
    lease.emplace(std::move(*taken));
  }

  // The refs the view serves decide which updates are already applied.
  auto refs_job = [view = req.repo] { return list_refs(view); };
  auto refs = co_await pa::run_blocking(std::move(refs_job));
  std::string normalized = req.body;
  std::optional<rpp::ReceivePackPlan> plan;
  if (refs) {
    rpp::RefMap map(refs->begin(), refs->end());
    if (services->normalize) normalized = services->normalize(req.body, map);
    plan = rpp::ReceivePackPlan::prepare(normalized, map);
  } else {
    VESK_LOG_WARN(kTarget, "Failed to read refs of " + req.repo.string() + ": " + refs.error());
  }

  // The bare "0000" git sends before a large push only asks whether the
  // endpoint answers: it carries no command to authorise, and refusing it
  // would log and count a failed push for every large push that succeeds.
  if (normalized == protocol::PktLine::flush().encode()) co_return whole_report("");

  VESK_LOG_DEBUG(kTarget, "Authorizing push for " + req.identifier + " owned by " + req.owner_hex + " via database query");
  std::expected<authorization::AuthorizationResult, std::string> auth =
      std::unexpected(std::string("push authorization is not available"));
  if (services->authorize) {
    PushAuthorizationRequest ask{req.owner_hex, req.identifier, req.repo, normalized};
    auth = co_await services->authorize(std::move(ask));
  }
  if (!auth || !auth->authorized) {
    std::string why = auth ? auth->reason : auth.error();
    if (!auth) VESK_LOG_WARN(kTarget, "Authorization check failed for " + req.identifier + ": " + why);
    else VESK_LOG_WARN(kTarget, "Push rejected for " + req.identifier + ": " + why);
    record_git_operation(m, "push", "error");
    co_return build_git_protocol_error_response(GitService::ReceivePack, "authorisation failed: " + why, normalized);
  }
  VESK_LOG_INFO(kTarget, "Push authorized for " + req.identifier + " - " + std::to_string(auth->maintainers.size()) +
                             " maintainers, " + std::to_string(auth->purgatory_events.size()) +
                             " purgatory events: " + auth->reason);
  // Authorised, git not started: what the tests race a deletion against.
  co_await test_seams::pause_point_async("push_authorized");

  if (plan) {
    auto verify_job = [p = std::move(*plan), view = req.repo]() mutable {
      p.verify(view);
      return std::move(p);
    };
    plan.reset();
    bool verify_failed = false;
    try {
      plan.emplace(co_await pa::run_blocking(std::move(verify_job)));
    } catch (const std::exception& e) {
      verify_failed = true;
      VESK_LOG_ERROR(kTarget, std::string("Ref verification task failed: ") + e.what());
    }
    if (verify_failed) co_return std::unexpected(GitError::storage("ref verification task failed"));
    // Nothing for git to do: the plan answers alone. This also serves the
    // "0000" probe that git sends before a large push.
    if (plan->verification_failed() || !plan->sends_commands_to_git()) {
      co_await plan->release_ref_locks();
      std::string report = plan->response("");
      if (plan->lock_git_killed())
        co_await remove_killed_git_leftovers(lease.has_value(), req.repo, req.repo / "objects", kTarget);
      record_git_operation(m, "push", plan->push_failed() ? "error" : "success");
      co_return whole_report(std::move(report));
    }
  }

  auto commands = authorization::parse_pushed_refs(normalized);
  bool staged = false;
  std::optional<std::filesystem::path> object_directory;
  if (lease) {
    auto st = co_await stage_push(req.repo, commands, auth->pending);
    if (!st) co_return std::unexpected(GitError::storage(st.error()));
    staged = *st;
    // A staged push waits in the view until its events are accepted.
    if (!staged) object_directory = lease->objects_path;
  }

  auto ex = co_await asio::this_coro::executor;
  std::string git_body = plan ? plan->take_git_request() : normalized;
  std::optional<storage::PushQuarantine> quarantine(
      co_await watch_push_quarantine(object_directory.value_or(req.repo / "objects")));
  auto child = subprocess::GitSubprocess::spawn_with_object_directory(ex, GitService::ReceivePack, req.repo, false,
                                                                      req.git_protocol, object_directory);
  if (!child) {
    VESK_LOG_ERROR(kTarget, "Failed to spawn git process: " + child.error().display());
    co_return std::unexpected(GitError::spawn(child.error().display()));
  }
  auto in = child->take_stdin();
  // A deeper pipe takes a large pack in fewer writes and wake-ups; best
  // effort, the default size still works.
  if (in) (void)::fcntl(in->native_handle(), F_SETPIPE_SZ, kPipeCapacity);
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(GitError::io("git receive-pack stdout unavailable"));
  auto err = child->take_stderr();

  auto [tx, rx] = pa::bounded_channel<BodyFrame>(kResponseChannelFrames);
  auto [fed_tx, fed_rx] = pa::oneshot<platform::Result<FedInput>>();
  auto pushed = pushed_commit_set(commands);
  const auto lock_watch = plan ? plan->ref_lock_watch() : nullptr;
  auto task = std::make_unique<ReceivePackOutput>(ReceivePackOutput{
      std::move(*child), std::move(fed_rx), std::move(*out), std::move(err), std::move(normalized), std::move(tx),
      req.repo, req.git_data_root, req.identifier, services, std::move(req.metrics), std::move(req.read_guard),
      storage, *family, std::move(lease), std::move(commands), std::move(pushed), std::move(plan), staged,
      std::move(quarantine)});
  // The task runs on a strand of its own and outlives this request; it
  // reads git's output while the request is fed below.
  asio::co_spawn(asio::make_strand(ex), stream_receive_pack_output(std::move(task)), asio::detached);

  // The pack streams from the client into git here, on the connection's
  // own task, because the body belongs to the connection. git reads all of
  // its input before it writes more than progress, so the response, which
  // starts once this returns, is not needed to keep git going.
  // Held ref locks must still hold when git could finish the push: the
  // body's last byte waits for that, so that a lock git that something
  // killed meanwhile fails the whole push rather than some of its refs.
  BeforeInputEnd locks_still_held;
  if (lock_watch) {
    locks_still_held = [lock_watch]() -> asio::awaitable<bool> { co_return lock_watch->held(); };
  }
  platform::Result<FedInput> fed = FedInput{};
  if (in) {
    fed = co_await feed_receive_pack_input(*in, std::move(git_body), rest.get(), std::move(locks_still_held));
    if (!fed || !fed->git_stopped_reading) rest.reset();
  }
  (void)fed_tx.send(std::move(fed));
  co_return streaming_response(GitService::ReceivePack, std::move(rx));
}

}  // namespace

asio::awaitable<HandlerResult> handle_receive_pack(http::ReceivePackRequest req,
                                                   std::shared_ptr<const ReceivePackServices> services) {
  std::unique_ptr<http::ByteStream> rest = std::move(req.body_rest);
  auto result = co_await serve_push(std::move(req), std::move(services), rest);
  // Every answer that git did not read to its end: the client finishes
  // sending first, so that it sees the answer rather than a reset.
  if (rest) (void)co_await rest->discard();
  co_return result;
}

http::ReceivePackHandler make_receive_pack_handler(ReceivePackServices services) {
  auto shared = std::make_shared<const ReceivePackServices>(std::move(services));
  return [shared](http::ReceivePackRequest req) -> asio::awaitable<HandlerResult> {
    return handle_receive_pack(std::move(req), shared);
  };
}

}  // namespace vesk::git::handlers
