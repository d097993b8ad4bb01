/*
 * Takes a git request from its URL to the answer in a fixed order: find the repository, pick the
 * operation, read what that operation needs of the body, take the lifecycle read guard, run the
 * handler. The order matters, because an early refusal then costs neither decoding nor a lock. A
 * fetch has its body read whole, while a push has its command section read here and the remaining
 * stream handed on. Handler errors meet at the end of serve_git() and become one kind of text
 * answer.
 */
#include "src/http/git/git_route.hpp"

#include <boost/algorithm/string/case_conv.hpp>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/names.hpp"
#include "src/http/git/receive_pack_body.hpp"
#include "src/http/headers.hpp"
#include "src/http/request_body.hpp"

namespace vesk::http {

namespace gh = vesk::git::handlers;
using git::protocol::GitService;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

enum class Operation { AdvertiseUpload, AdvertiseReceive, UploadPack, ReceivePack, NotFound };

// GET and HEAD can only advertise, and POST can only run a service. The query must match in full:
// "service=git-upload-pack&x=1" gives NotFound, as does info/refs without a query.
Operation dispatch(bhttp::verb method, std::string_view subpath, const std::optional<std::string>& query) {
  if (method == bhttp::verb::get || method == bhttp::verb::head) {
    if (subpath.starts_with("info/refs") && query) {
      if (*query == "service=git-upload-pack") return Operation::AdvertiseUpload;
      if (*query == "service=git-receive-pack") return Operation::AdvertiseReceive;
    }
    return Operation::NotFound;
  }
  if (method == bhttp::verb::post) {
    if (subpath == "git-upload-pack") return Operation::UploadPack;
    if (subpath == "git-receive-pack") return Operation::ReceivePack;
  }
  return Operation::NotFound;
}

// The operation label of the git operation counter.
const char* operation_label(Operation op) {
  // The advertisement for a fetch counts as "fetch" and the request after it as "clone", while
  // both halves of a push share "push". NotFound would fall there too, but serve_git() answers it
  // before it asks for a label.
  switch (op) {
    case Operation::AdvertiseUpload: return "fetch";
    case Operation::UploadPack: return "clone";
    default: return "push";
  }
}

// Drops what the client still sends (undecoded), then gives the answer.
asio::awaitable<Response> answer_after_body(ByteStream* body, Response answer) {
  // A null body has nothing to drain. The result of the discard is ignored, since the answer is
  // the same either way.
  if (body) (void)co_await body->discard();
  co_return answer;
}

std::optional<std::string> header_text(const bhttp::fields& headers, std::string_view name) {
  auto v = visible_header(headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

asio::awaitable<Response> serve_git(std::shared_ptr<const GitRouteContext> ctx, RouteRequest req) {
  auto url = git::parse_git_url(req.path);
  if (!url) co_return git_error_response(gh::GitError::repository_not_found());
  auto git_protocol = header_text(req.headers, "git-protocol");
  auto encoding = header_text(req.headers, "content-encoding");
  // Lower case here lets "GZIP" match the comparison with "gzip" further down.
  if (encoding) boost::algorithm::to_lower(*encoding);
  VESK_LOG_DEBUG(kTarget, "Git request: " + std::string(bhttp::to_string(req.method)) + " " + req.path +
                              " (npub=" + url->owner + ", id=" + url->identifier + ", subpath=" + url->rest +
                              ", protocol=" + git_protocol.value_or("None") + ", encoding=" +
                              encoding.value_or("None") + ")");
  auto repo = git::resolve_repo_path(ctx->git_data_path, url->owner, url->identifier);
  if (!repo) co_return co_await answer_after_body(req.body.get(), git_error_response(gh::GitError::repository_not_found()));

  const Operation op = dispatch(req.method, url->rest, req.query);
  if (op == Operation::NotFound)
    co_return co_await answer_after_body(req.body.get(), git_error_response(gh::GitError::repository_not_found()));
  // Points into the context, which `ctx` keeps alive for the whole coroutine.
  const metrics::Metrics* m = ctx->metrics ? &*ctx->metrics : nullptr;
  auto key = platform::nostr::decode_npub(url->owner);
  // A push needs the owner's key, so a bad npub ends it with 400. A fetch goes on without the key,
  // and then also without the lifecycle guard.
  if (!key && op == Operation::ReceivePack) {
    VESK_LOG_WARN(kTarget, "Invalid npub in URL " + req.path + ": " + key.error().display());
    gh::record_git_operation(m, "push", "error");
    Response r;
    r.status = bhttp::status::bad_request;
    add_cors_headers(r.headers);
    r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body = "Invalid npub: " + key.error().display();
    co_return co_await answer_after_body(req.body.get(), std::move(r));
  }

  // A repository that is not there is answered before any body is decoded
  // and before its lock: a name a client makes up costs no entry in the
  // lock table, and a repository being deleted is not waited for.
  if (!co_await gh::repository_exists(*repo)) {
    gh::record_git_operation(m, operation_label(op), "error");
    co_return co_await answer_after_body(req.body.get(), git_error_response(gh::GitError::repository_not_found()));
  }

  const bool gzip = encoding == "gzip";
  std::string body;
  std::unique_ptr<ByteStream> body_rest;
  if (op == Operation::UploadPack) {
    auto whole = co_await read_request_body(req.body.get(), encoding, UndecodableGzip::PassThrough);
    // Every error of this read is answered as too large, unlike the push below, which sorts its
    // errors by kind.
    if (!whole) {
      VESK_LOG_WARN(kTarget, "Refused git-upload-pack body for " + req.path + ": " + whole.error().display());
      gh::record_git_operation(m, "clone", "error");
      co_return co_await answer_after_body(req.body.get(), too_large_response(whole.error().display()));
    }
    body = std::move(*whole);
  } else if (op == Operation::ReceivePack && req.body) {
    // A push streams its pack to git, decoded as it arrives when it is gzip.
    body_rest = streamed_body(std::move(req.body), gzip);
    // The stream has moved out of `req.body`, so the refusals below must drain `body_rest`
    // instead. What follows the command section stays in the stream for the push handler.
    auto head = co_await gh::read_command_section(*body_rest);
    if (!head && head.error().kind() == kBodyTooLarge) {
      VESK_LOG_WARN(kTarget, "Refused git-receive-pack body for " + req.path + ": " + head.error().display());
      gh::record_git_operation(m, "push", "error");
      co_return co_await answer_after_body(body_rest.get(), too_large_response(head.error().display()));
    }
    if (!head && head.error().kind() == platform::ErrorKind::InvalidInput) {
      // Undecodable commands cannot be authorised or given to git.
      VESK_LOG_WARN(kTarget, "Failed to decompress gzip body: " + head.error().display());
      gh::record_git_operation(m, "push", "error");
      co_return co_await answer_after_body(
          body_rest.get(), text_response(bhttp::status::bad_request, "text/plain; charset=utf-8",
                                         "Invalid gzip body: " + head.error().display() + "\n"));
    }
    // A read failure counts as an empty body: git says what is missing.
    if (head) body = std::move(*head);
  }
  // Nothing below reads from this stream, so it is dropped before the wait for the guard.
  req.body.reset();

  // Stays empty when the owner is no valid npub or no lifecycle is set; the request then runs
  // without the lock.
  std::optional<nostr::lifecycle::LifecycleReadGuard> guard;
  std::string owner_hex;
  if (key) {
    owner_hex = key->hex();
    if (ctx->repository_lifecycle) {
      // A push comes after the deletion requests in line for its
      // identifier: they wait only for the pushes already under way.
      if (op == Operation::ReceivePack && ctx->repository_lifecycle->request_in_line(url->identifier))
        co_await ctx->repository_lifecycle->requests_in_line_ended(url->identifier);
      // The wait above goes by the identifier alone, the guard by owner and identifier, so
      // repositories of the same name under two owners have separate scopes.
      nostr::lifecycle::RepositoryScope scope{owner_hex, url->identifier};
      guard.emplace(co_await ctx->repository_lifecycle->read_repository(std::move(scope)));
    }
  }

  // The switch needs a result to assign to. The NotFound case, answered long before, would leave
  // this value and end as a 404.
  gh::HandlerResult result = std::unexpected(gh::GitError::repository_not_found());
  switch (op) {
    case Operation::AdvertiseUpload:
    case Operation::AdvertiseReceive: {
      auto service = op == Operation::AdvertiseUpload ? GitService::UploadPack : GitService::ReceivePack;
      result = co_await gh::handle_info_refs(*repo, service, git_protocol);
      // Both outcomes of an advertisement are counted here. For the two services below only a
      // handler error is, and their handlers are given the metrics. The guard stays in this frame
      // until the advertisement is done.
      gh::record_git_operation(m, operation_label(op), result ? "success" : "error");
      break;
    }
    case Operation::UploadPack:
      // The guard moves into the handler, which from then on decides how long the lock is held.
      result = co_await gh::handle_upload_pack(*repo, std::move(body), git_protocol, ctx->metrics, std::move(guard));
      if (!result) gh::record_git_operation(m, operation_label(op), "error");
      break;
    case Operation::ReceivePack: {
      if (!ctx->receive_pack) co_return not_available_response();
      // The braces fill the fields by position, so the order must follow ReceivePackRequest: the
      // two paths, or the identifier and the owner, could be swapped and still compile.
      // `body_rest` is null when the push came without a body.
      ReceivePackRequest push{*repo,          ctx->git_data_path, url->identifier, owner_hex,      std::move(body),
                              std::move(body_rest), git_protocol, ctx->metrics,  std::move(guard)};
      result = co_await ctx->receive_pack(std::move(push));
      if (!result) gh::record_git_operation(m, "push", "error");
      break;
    }
    case Operation::NotFound: break;
  }
  if (!result) co_return git_error_response(result.error());
  co_return std::move(*result);
}

}  // namespace

Response git_error_response(const gh::GitError& error) {
  Response r;
  r.status = error.kind == gh::GitError::Kind::RepositoryNotFound ? bhttp::status::not_found
                                                                  : bhttp::status::internal_server_error;
  add_cors_headers(r.headers);
  r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body = "Git error: " + error.display();
  return r;
}

RouteHandler make_git_route(GitRouteContext ctx) {
  auto shared = std::make_shared<const GitRouteContext>(std::move(ctx));
  // serve_git() takes its own copy of the shared pointer, so a request under way does not depend
  // on this handler object staying alive.
  return [shared](RouteRequest req) -> asio::awaitable<Response> { return serve_git(shared, std::move(req)); };
}

}  // namespace vesk::http
