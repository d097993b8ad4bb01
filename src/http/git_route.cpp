#include "src/http/git_route.hpp"

#include <boost/algorithm/string/case_conv.hpp>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/handlers/receive_pack_body.hpp"
#include "src/git/names.hpp"
#include "src/http/headers.hpp"

namespace vesk::http {

namespace gh = vesk::git::handlers;
using git::protocol::GitService;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

enum class Operation { AdvertiseUpload, AdvertiseReceive, UploadPack, ReceivePack, NotFound };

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

}  // namespace

// The whole body; a read failure counts as an empty body. A gzip body is
// decoded, and one that does not decode is passed on as received so that
// git reports the protocol error, or refused when the caller says so.
asio::awaitable<platform::Result<std::string>> read_request_body(ByteStream* body,
                                                                 const std::optional<std::string>& encoding,
                                                                 UndecodableGzip undecodable) {
  std::string raw;
  if (body) {
    auto all = co_await read_all(*body, std::numeric_limits<std::size_t>::max());
    if (all) raw = std::move(*all);
  }
  if (encoding != "gzip") co_return raw;
  auto decoder = gunzip_stream(string_stream(raw));
  auto decoded = co_await read_all(*decoder, std::numeric_limits<std::size_t>::max());
  if (!decoded) {
    if (undecodable == UndecodableGzip::Refuse) co_return platform::fail(std::move(decoded).error());
    VESK_LOG_WARN(kTarget, "Failed to decompress gzip body: " + decoded.error().display());
    co_return raw;
  }
  VESK_LOG_DEBUG(kTarget, "Decompressed gzip body: " + std::to_string(raw.size()) + " -> " +
                              std::to_string(decoded->size()) + " bytes");
  co_return std::move(*decoded);
}

asio::awaitable<std::string> read_command_section(ByteStream& body) {
  std::string head;
  while (!git::protocol::leading_packets_end(head)) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::string();
    if (!*chunk) break;
    head += **chunk;
  }
  co_return head;
}

namespace {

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
  if (encoding) boost::algorithm::to_lower(*encoding);
  VESK_LOG_DEBUG(kTarget, "Git request: " + std::string(bhttp::to_string(req.method)) + " " + req.path +
                              " (npub=" + url->owner + ", id=" + url->identifier + ", subpath=" + url->rest +
                              ", protocol=" + git_protocol.value_or("None") + ", encoding=" +
                              encoding.value_or("None") + ")");
  auto repo = git::resolve_repo_path(ctx->git_data_path, url->owner, url->identifier);
  if (!repo) co_return git_error_response(gh::GitError::repository_not_found());

  const Operation op = dispatch(req.method, url->rest, req.query);
  std::string body;
  std::unique_ptr<ByteStream> body_rest;
  if (op == Operation::ReceivePack && encoding != "gzip" && req.body) {
    // A push streams its pack to git; a gzip body (small, by git's own
    // choice) is still decoded whole, so that a corrupt one reaches git
    // undecoded.
    body = co_await read_command_section(*req.body);
    body_rest = std::move(req.body);
  } else {
    body = (co_await read_request_body(req.body.get(), encoding, UndecodableGzip::PassThrough)).value_or("");
  }
  req.body.reset();
  if (op == Operation::NotFound) co_return git_error_response(gh::GitError::repository_not_found());
  const metrics::Metrics* m = ctx->metrics ? &*ctx->metrics : nullptr;

  auto key = platform::nostr::decode_npub(url->owner);
  if (!key && op == Operation::ReceivePack) {
    VESK_LOG_WARN(kTarget, "Invalid npub in URL " + req.path + ": " + key.error().display());
    // Read to its end, so that the client is done sending and sees the answer.
    if (body_rest) (void)co_await gh::discard_request_body(*body_rest);
    gh::record_git_operation(m, "push", "error");
    Response r;
    r.status = bhttp::status::bad_request;
    add_cors_headers(r.headers);
    r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body = "Invalid npub: " + key.error().display();
    co_return r;
  }
  std::optional<nostr::lifecycle::LifecycleReadGuard> guard;
  std::string owner_hex;
  if (key) {
    owner_hex = key->hex();
    if (ctx->repository_lifecycle) {
      nostr::lifecycle::RepositoryScope scope{owner_hex, url->identifier};
      guard.emplace(co_await ctx->repository_lifecycle->read_repository(std::move(scope)));
    }
  }

  gh::HandlerResult result = std::unexpected(gh::GitError::repository_not_found());
  switch (op) {
    case Operation::AdvertiseUpload:
    case Operation::AdvertiseReceive: {
      auto service = op == Operation::AdvertiseUpload ? GitService::UploadPack : GitService::ReceivePack;
      result = co_await gh::handle_info_refs(*repo, service, git_protocol);
      const char* label = op == Operation::AdvertiseUpload ? "fetch" : "push";
      gh::record_git_operation(m, label, result ? "success" : "error");
      break;
    }
    case Operation::UploadPack:
      result = co_await gh::handle_upload_pack(*repo, std::move(body), git_protocol, ctx->metrics, std::move(guard));
      if (!result) gh::record_git_operation(m, "clone", "error");
      break;
    case Operation::ReceivePack: {
      if (!ctx->receive_pack) co_return not_available_response();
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
  return [shared](RouteRequest req) -> asio::awaitable<Response> { return serve_git(shared, std::move(req)); };
}

}  // namespace vesk::http
