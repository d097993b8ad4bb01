#include "src/http/prs/push.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <system_error>
#include <variant>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "src/authorization/push.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/git/push/cut_push.hpp"
#include "src/http/git/push/push_history.hpp"
#include "src/http/git/receive_pack_body.hpp"
#include "src/http/git/streaming.hpp"
#include "src/http/prs/push_stream.hpp"
#include "src/http/request_body.hpp"
#include "src/quorl06/paths.hpp"
#include "src/quorl06/policy.hpp"
#include "src/quorl06/receive.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::quorl06::receive {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace pa = platform::async;
namespace gh = git::handlers;
namespace ga = git::authorization;
namespace fs = std::filesystem;
using git::protocol::GitService;

namespace {

constexpr std::string_view kNostrPrefix = "refs/nostr/";
constexpr std::size_t kEventIdLength = 64;

// The answer to the bare "0000" that git sends before a large push to see
// whether the endpoint answers: there is nothing to check or to run yet.
http::Response probe_answer() {
  http::Response r;
  r.status = bhttp::status::ok;
  r.headers.set(bhttp::field::content_type, git::protocol::result_content_type(GitService::ReceivePack));
  r.headers.set(bhttp::field::cache_control, "no-cache");
  return r;
}

struct PushCall {
  endpoint::PrsPushRequest& req;
  const std::shared_ptr<const PrsPushServices>& services;
  const metrics::Metrics* metrics;
  std::string who;  // "<submitter hex>/<identifier>" for the log
};

http::Response refuse(const PushCall& call, std::string_view message, std::string_view head) {
  gh::record_git_operation(call.metrics, "push", "error");
  return gh::build_git_protocol_error_response(GitService::ReceivePack, message, head);
}

http::Response fail(const PushCall& call, const gh::GitError& error) {
  gh::record_git_operation(call.metrics, "push", "error");
  return http::git_error_response(error);
}

// A ref a push would write, and its pull request when the event is known.
struct WrittenPullRequest {
  std::string ref_name;
  std::optional<platform::nostr::Event> event;
};

// Why one of the refs may not be written because a request deleted its
// pull request; nothing when none is deleted.
asio::awaitable<std::optional<std::string>> deleted_pull_request(const PrsPushServices& services,
                                                                 platform::nostr::PublicKey submitter,
                                                                 std::vector<WrittenPullRequest> written) {
  if (!services.deletion) co_return std::nullopt;
  for (auto& w : written) {
    auto id = platform::nostr::EventId::from_hex(std::string_view(w.ref_name).substr(kNostrPrefix.size()));
    if (!id) continue;  // checked by invalid_ref_reason already
    if (auto why = co_await services.deletion->refuses_pull_request_ref(*id, submitter, std::move(w.event)))
      co_return fmt::format("{}: {}", w.ref_name, *why);
  }
  co_return std::nullopt;
}

asio::awaitable<void> end_push(std::shared_ptr<PrsPathState> state, fs::path repo) {
  auto job = [state, repo] { return finish_prs_receive_pack(*state, repo); };
  (void)co_await pa::run_blocking(std::move(job));
}

// One push, up to the returned response. `head` is the command section;
// `rest` the part of the body not read yet, moved on to git once it runs.
asio::awaitable<http::Response> serve_push(PushCall call, const std::string& head,
                                           std::unique_ptr<http::ByteStream>& rest) {
  const auto& url = call.req.url;
  const auto& services = *call.services;
  if (head == git::protocol::PktLine::flush().encode()) co_return probe_answer();

  auto commands = ga::parse_pushed_refs(head);
  if (commands.empty()) {
    VESK_LOG_WARN(kLogTarget, "/prs/ receive-pack: no parsable refs in push to " + call.who);
    co_return refuse(call, "no ref updates found in push", head);
  }
  for (const auto& c : commands) {
    if (auto reason = invalid_ref_reason(c.ref_name)) {
      VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ receive-pack: rejecting push to {} — {}", call.who, *reason));
      co_return refuse(call, fmt::format("QUORL-06: only pushes to refs/nostr/<event-id> are accepted ({})", *reason),
                       head);
    }
  }

  auto scope = contributor_scope(services, url.submitter, url.identifier);
  std::vector<std::string> pending;
  std::vector<WrittenPullRequest> written;
  for (const auto& c : commands) {
    auto checked = co_await ga::pre_validate_refs_nostr_push(c.ref_name, c.new_oid, *services.promotion.database,
                                                             services.promotion.purgatory, &scope);
    if (auto* r = std::get_if<ga::NostrRefPreValidation::Refused>(&checked.outcome)) {
      VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ receive-pack: rejecting push to {} — {}", call.who, r->reason));
      co_return refuse(call, "QUORL-06: " + r->reason, head);
    }
    auto* known = std::get_if<ga::NostrRefPreValidation::KnownEvent>(&checked.outcome);
    if (!known && c.new_oid != purgatory::helpers::kZeroOid) pending.push_back(c.ref_name);
    if (c.new_oid != purgatory::helpers::kZeroOid)
      written.push_back({c.ref_name, known ? std::optional(known->event) : std::nullopt});
  }

  auto repo = paths::prs_repo_path(services.git_root, url.submitter, url.identifier);
  if (!repo) co_return fail(call, gh::GitError::storage(repo.error().display()));
  auto state = path_state(*services.locks, *repo);
  // A pull request deleted before the push began is refused before git
  // runs; the look that counts comes at the end of the upload (below).
  if (auto refusal = co_await deleted_pull_request(services, url.submitter, written)) {
    VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ receive-pack: rejecting push to {} — {}", call.who, *refusal));
    co_return refuse(call, "QUORL-06: " + *refusal, head);
  }
  // Filled at the end of the upload and held by the task until the landed
  // refs are checked.
  auto accept = std::make_shared<AcceptHold>();

  git::storage::LocalGitStorage storage(services.git_root);
  auto family = git::storage::FamilyKey::sha1(url.identifier);
  if (!family) co_return fail(call, gh::GitError::storage(family.error().display()));
  auto taken = co_await storage.write_lease(*family);
  if (!taken) co_return fail(call, gh::GitError::storage(taken.error().display()));
  std::optional<git::storage::FamilyWriteLease> lease(std::move(*taken));

  auto prepare = [state, storage, key = *family, path = *repo]() -> std::expected<bool, gh::GitError> {
    std::lock_guard lock(state->mu);
    auto made = ensure_repo_initialised(storage, key, path);
    if (!made) return std::unexpected(made.error());
    state->in_flight.fetch_add(1);
    return storage.is_thin_view(key, path);
  };
  auto prepared = co_await pa::run_blocking(std::move(prepare));
  if (!prepared) {
    VESK_LOG_ERROR(kLogTarget, fmt::format("/prs/ receive-pack: failed to initialise repo at {}: {}", repo->string(),
                                           prepared.error().display()));
    co_return fail(call, prepared.error());
  }
  const bool thin = *prepared;

  auto st = co_await gh::stage_push(*repo, commands, pending);
  if (!st) {
    co_await end_push(state, *repo);
    co_return fail(call, gh::GitError::storage(st.error()));
  }
  const bool staged = *st;
  // Only git writing into the family needs the lease while it runs.
  if (!thin) lease.reset();
  std::optional<fs::path> object_directory;
  if (thin && !staged) object_directory = lease->objects_path;

  auto ex = co_await asio::this_coro::executor;
  std::optional<git::storage::PushQuarantine> quarantine(
      co_await gh::watch_push_quarantine(object_directory.value_or(*repo / "objects")));
  auto child = git::subprocess::GitSubprocess::spawn_with_object_directory(
      ex, GitService::ReceivePack, *repo, false, call.req.git_protocol, object_directory);
  if (!child) {
    VESK_LOG_ERROR(kLogTarget, "/prs/ receive-pack: failed to spawn git: " + child.error().display());
    co_await end_push(state, *repo);
    co_return fail(call, gh::GitError::spawn(child.error().display()));
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!out) {
    (void)co_await child->kill();
    co_await end_push(state, *repo);
    co_return fail(call, gh::GitError::io("git receive-pack stdout unavailable"));
  }
  auto err = child->take_stderr();

  auto [tx, rx] = pa::bounded_channel<gh::BodyFrame>(gh::kResponseChannelFrames);
  auto [fed_tx, fed_rx] = pa::oneshot<platform::Result<gh::FedInput>>();
  auto task = std::make_unique<PrsPushTask>(PrsPushTask{
      std::move(*child), std::move(fed_rx), std::move(*out), std::move(err), head, std::move(tx), commands, *repo,
      state, storage, *family, std::move(lease), staged, std::move(scope), call.services, accept,
      std::move(quarantine)});
  // The task runs on a strand of its own and outlives this request.
  auto ended = [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      VESK_LOG_ERROR(kLogTarget, std::string("/prs/ receive-pack stream task failed: ") + e.what());
    } catch (...) {
      VESK_LOG_ERROR(kLogTarget, "/prs/ receive-pack stream task failed");
    }
  };
  asio::co_spawn(asio::make_strand(ex), stream_prs_receive_pack_output(std::move(task)), std::move(ended));

  // The pack streams from the client into git on the connection's own
  // task; git reads all of its input before it writes more than progress.
  // git gets the last bytes of the upload only under the lock that a
  // deletion of a pull request takes before it removes the pull request's
  // refs from this repository, and after one more look for such a deletion:
  // a deletion recorded before that look refuses the push before git can
  // move a ref; one recorded after it waits for the lock, held only while
  // git ends the push and its refs are checked, and then finds the refs.
  // An upload in progress never holds the lock.
  std::optional<std::string> refused_at_end;
  auto before_end = [&]() -> asio::awaitable<bool> {
    auto guard = co_await state->accept.lock();
    refused_at_end = co_await deleted_pull_request(services, url.submitter, written);
    if (refused_at_end) co_return false;
    co_await test_seams::pause_point_async("prs_push_checked");
    accept->hold(std::move(guard));
    co_return true;
  };
  platform::Result<gh::FedInput> fed = gh::FedInput{};
  if (in) {
    fed = co_await gh::feed_receive_pack_input(*in, head, rest.get(), before_end);
    if (!fed || !fed->git_stopped_reading) rest.reset();
  }
  (void)fed_tx.send(std::move(fed));
  if (refused_at_end) {
    VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ receive-pack: rejecting push to {} — {}", call.who, *refused_at_end));
    co_return refuse(call, "QUORL-06: " + *refused_at_end, head);
  }
  co_return gh::streaming_response(GitService::ReceivePack, std::move(rx));
}

}  // namespace

git::authorization::PrsScope contributor_scope(const PrsPushServices& services,
                                               const platform::nostr::PublicKey& submitter, std::string identifier) {
  git::authorization::PrsScope scope{submitter, identifier, {}};
  scope.names_endpoint = [address = services.service_address, submitter, identifier](std::string_view url) {
    auto named = policy::clone_url_prs_identifier_for_relay(url, address, submitter);
    return named && *named == identifier;
  };
  return scope;
}

std::optional<std::string> invalid_ref_reason(std::string_view ref) {
  if (ref.size() < kNostrPrefix.size() || !ref.starts_with(kNostrPrefix))
    return fmt::format("ref {} is outside refs/nostr/", ref);
  const std::string_view id = ref.substr(kNostrPrefix.size());
  if (id.size() != kEventIdLength)
    return fmt::format("event-id segment of {} is {} chars, expected {}", ref, id.size(), kEventIdLength);
  if (!platform::is_lower_hex(id, kEventIdLength)) return fmt::format("event-id segment of {} is not lowercase hex", ref);
  return std::nullopt;
}

std::expected<void, gh::GitError> ensure_repo_initialised(const git::storage::LocalGitStorage& storage,
                                                          const git::storage::FamilyKey& family, const fs::path& repo) {
  std::error_code ec;
  if (fs::exists(repo, ec)) return {};
  auto made = storage.create_thin_view(family, repo);
  if (!made) return std::unexpected(gh::GitError::storage(made.error().display()));
  VESK_LOG_INFO(kLogTarget, fmt::format("/prs/ initialised bare repo at {} on demand", repo.string()));
  return {};
}

asio::awaitable<http::Response> handle_prs_receive_pack(endpoint::PrsPushRequest req,
                                                        std::shared_ptr<const PrsPushServices> services) {
  // The pack is streamed to git as it arrives, gzip undone chunk by chunk;
  // only the command section is held.
  std::unique_ptr<http::ByteStream> rest;
  std::string head;
  if (req.body) {
    rest = http::streamed_body(std::move(req.body), req.content_encoding == "gzip");
    auto section = co_await gh::read_command_section(*rest);
    if (!section && section.error().kind() == http::kBodyTooLarge) {
      VESK_LOG_WARN(kLogTarget, "Refused /prs/ git-receive-pack body: " + section.error().display());
      (void)co_await rest->discard();
      co_return http::too_large_response(section.error().display());
    }
    if (!section && section.error().kind() == platform::ErrorKind::InvalidInput) {
      // Undecodable commands cannot be checked or given to git.
      VESK_LOG_WARN(kLogTarget, "/prs/ gzip decompress failed: " + section.error().display());
      (void)co_await rest->discard();
      co_return http::text_response(boost::beast::http::status::bad_request, "text/plain; charset=utf-8",
                                    "Invalid gzip request body\n");
    }
    // A read failure counts as an empty body: git says what is missing.
    if (section) head = std::move(*section);
  }

  const metrics::Metrics* m = services->metrics ? &*services->metrics : nullptr;
  // Named before the co_await: g++ 12 destroys a braced temporary in a
  // co_await operand twice.
  PushCall call{req, services, m, req.url.submitter.hex() + "/" + req.url.identifier};
  auto answer = co_await serve_push(std::move(call), head, rest);
  // Every answer that git did not read to its end: the client finishes
  // sending first, so that it sees the answer rather than a reset.
  if (rest) (void)co_await rest->discard();
  co_return answer;
}

endpoint::PrsReceivePackHandler make_prs_receive_pack_handler(PrsPushServices services) {
  auto shared = std::make_shared<const PrsPushServices>(std::move(services));
  return [shared](endpoint::PrsPushRequest req) -> asio::awaitable<http::Response> {
    return handle_prs_receive_pack(std::move(req), shared);
  };
}

}  // namespace vesk::quorl06::receive
