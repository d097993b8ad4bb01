#include "src/http/prs/endpoint.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/names.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/headers.hpp"
#include "src/http/prs/fetch.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::quorl06::endpoint {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace gh = git::handlers;
using git::protocol::GitService;

namespace {

enum class Operation { AdvertiseUpload, AdvertiseReceive, UploadPack, ReceivePack, NotFound };

// The service a ref advertisement asks for: the query must be exactly one
// parameter, "service", naming one of the two services.
std::optional<GitService> advertised_service(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  std::optional<std::string_view> only;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    if (only) return std::nullopt;
    only = pair;
  }
  if (!only) return std::nullopt;
  const auto eq = only->find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (git::percent_decode(only->substr(0, eq)) != "service") return std::nullopt;
  const std::string value = git::percent_decode(only->substr(eq + 1));
  if (value == "git-upload-pack") return GitService::UploadPack;
  if (value == "git-receive-pack") return GitService::ReceivePack;
  return std::nullopt;
}

Operation dispatch(bhttp::verb method, std::string_view rest, const std::optional<std::string>& query) {
  if (method == bhttp::verb::get || method == bhttp::verb::head) {
    if (!rest.starts_with("info/refs")) return Operation::NotFound;
    auto service = advertised_service(query);
    if (!service) return Operation::NotFound;
    return *service == GitService::UploadPack ? Operation::AdvertiseUpload : Operation::AdvertiseReceive;
  }
  if (method == bhttp::verb::post) {
    if (rest == "git-upload-pack") return Operation::UploadPack;
    if (rest == "git-receive-pack") return Operation::ReceivePack;
  }
  return Operation::NotFound;
}

std::optional<std::string> header_text(const bhttp::fields& headers, std::string_view name) {
  auto v = http::visible_header(headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A gzip body that does not decode is not passed on to git compressed.
http::Response undecodable_body_response() {
  http::Response r;
  r.status = bhttp::status::bad_request;
  http::add_cors_headers(r.headers);
  r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body = "Invalid gzip request body";
  return r;
}

asio::awaitable<http::Response> serve_prs(std::shared_ptr<const PrsRouteContext> ctx, http::RouteRequest req) {
  auto url = parse_prs_url(req.path);
  if (!url) co_return http::git_error_response(gh::GitError::repository_not_found());
  auto git_protocol = header_text(req.headers, "git-protocol");
  auto encoding = header_text(req.headers, "content-encoding");
  if (encoding) boost::algorithm::to_lower(*encoding);
  VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ request: {} {} (submitter={}, id={}, subpath={}, protocol={})",
                                         std::string(bhttp::to_string(req.method)), req.path, url->submitter.hex(),
                                         url->identifier, url->rest, git_protocol.value_or("None")));

  const metrics::Metrics* m = ctx->metrics ? &*ctx->metrics : nullptr;
  gh::HandlerResult result = std::unexpected(gh::GitError::repository_not_found());
  const Operation op = dispatch(req.method, url->rest, req.query);
  switch (op) {
    case Operation::NotFound: break;
    case Operation::AdvertiseUpload:
    case Operation::AdvertiseReceive: {
      const auto service = op == Operation::AdvertiseUpload ? GitService::UploadPack : GitService::ReceivePack;
      result = co_await fetch::handle_prs_info_refs(ctx->git_data_path, std::move(*url), service,
                                                    std::move(git_protocol), ctx->metrics);
      break;
    }
    case Operation::UploadPack: {
      auto body = co_await http::read_request_body(req.body.get(), encoding, http::UndecodableGzip::Refuse);
      if (!body && body.error().kind() == http::kBodyTooLarge) {
        VESK_LOG_WARN(kLogTarget, "/prs/ git-upload-pack body refused: " + body.error().display());
        gh::record_git_operation(m, "clone", "error");
        // Dropped undecoded, so that the client reads the answer.
        if (req.body) (void)co_await req.body->discard();
        co_return http::too_large_response(body.error().display());
      }
      req.body.reset();
      if (!body) {
        VESK_LOG_WARN(kLogTarget, "/prs/ gzip decompress failed: " + body.error().display());
        gh::record_git_operation(m, "clone", "error");
        co_return undecodable_body_response();
      }
      result = co_await fetch::handle_prs_upload_pack(ctx->git_data_path, std::move(*url), std::move(*body),
                                                      std::move(git_protocol), ctx->metrics);
      break;
    }
    case Operation::ReceivePack: {
      if (!ctx->receive_pack) co_return http::not_available_response();
      PrsPushRequest push{std::move(*url), std::move(req.body), std::move(git_protocol), std::move(encoding)};
      co_return co_await ctx->receive_pack(std::move(push));
    }
  }
  if (!result) co_return http::git_error_response(result.error());
  co_return std::move(*result);
}

}  // namespace

std::optional<PrsUrl> parse_prs_url(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with("prs/")) return std::nullopt;
  path.remove_prefix(4);
  const auto first = path.find('/');
  const std::string_view npub = path.substr(0, first);
  std::string_view segment, rest;
  if (first != std::string_view::npos) {
    const std::string_view after = path.substr(first + 1);
    const auto second = after.find('/');
    segment = after.substr(0, second);
    if (second != std::string_view::npos) rest = after.substr(second + 1);
  }
  if (npub.empty() || segment.empty()) return std::nullopt;
  if (!npub.starts_with("npub1")) return std::nullopt;
  auto key = platform::nostr::decode_npub(npub);
  if (!key) return std::nullopt;
  std::string decoded = git::percent_decode(segment);
  if (decoded.size() < 4 || !decoded.ends_with(".git")) return std::nullopt;
  decoded.resize(decoded.size() - 4);
  if (!git::validate_repository_identifier(decoded)) return std::nullopt;
  return PrsUrl{std::move(decoded), std::string(rest), *key};
}

http::RouteHandler make_prs_route(PrsRouteContext ctx) {
  auto shared = std::make_shared<const PrsRouteContext>(std::move(ctx));
  return [shared](http::RouteRequest req) -> asio::awaitable<http::Response> {
    return serve_prs(shared, std::move(req));
  };
}

}  // namespace vesk::quorl06::endpoint
