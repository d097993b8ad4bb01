#pragma once
// The contributor endpoint's route: git smart HTTP on
// /prs/<npub>/<identifier>.git/<service path>, unauthenticated, present only
// when quorl06_enable is on. The front door hands every path that
// parse_prs_url accepts to the handler made here.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/types.hpp"
#include "src/http/routes.hpp"
#include "src/metrics/metrics.hpp"

namespace vesk::quorl06::endpoint {

inline constexpr std::string_view kLogTarget = "vesk_quorl::quorl06::endpoint";

struct PrsUrl {
  std::string identifier;  // percent-decoded and validated, without ".git"
  std::string rest;        // the service path after the identifier segment; may be empty
  platform::nostr::PublicKey submitter;
  friend bool operator==(const PrsUrl&, const PrsUrl&) = default;
};

// "/prs/<npub>/<identifier>.git[/<rest>]" (the leading "/" optional). The
// npub segment is taken as written (lower-case "npub1", not decoded from
// escapes); the identifier segment is percent-decoded, must end in ".git",
// and the identifier before it must pass the identifier rule.
std::optional<PrsUrl> parse_prs_url(std::string_view path);

// A push to a contributor repository, handed to the push side with the
// body still unread.
struct PrsPushRequest {
  PrsUrl url;
  std::unique_ptr<http::ByteStream> body;
  std::optional<std::string> git_protocol;
  std::optional<std::string> content_encoding;  // lower case
};
using PrsReceivePackHandler = std::function<boost::asio::awaitable<http::Response>(PrsPushRequest)>;

struct PrsRouteContext {
  std::filesystem::path git_data_path;
  // Absent: git operations are not counted.
  std::optional<metrics::Metrics> metrics;
  // Absent: pushes are answered as not available.
  PrsReceivePackHandler receive_pack;
};

http::RouteHandler make_prs_route(PrsRouteContext ctx);

}  // namespace vesk::quorl06::endpoint
