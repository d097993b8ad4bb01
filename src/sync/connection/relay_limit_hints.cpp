// The relay's information document (NIP-11): fetched over HTTP(S) from the
// relay URL with the scheme mapped, read into the limits the sync engine
// uses.
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/base/log.hpp"
#include "platform/nostr/nip11.hpp"
#include "platform/process/run.hpp"
#include "src/sync/connection/relay_connection.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pp = platform::pool;

namespace {

// Zero and negative numbers count as not stated: 20 gives 20, while 0 and -1 give empty. The sign
// test must come before the cast, which would turn -1 into 4294967295.
std::optional<std::uint32_t> positive(const std::optional<std::int32_t>& v) {
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Parses the raw text separately from the typed document. Bad JSON, a non-object, or a missing or
// non-array list all give false; entries that are not strings are skipped.
bool lists_private_service(std::string_view document) {
  boost::system::error_code ec;
  auto value = boost::json::parse(document, ec);
  if (ec || !value.is_object()) return false;
  const auto* quorls = value.get_object().if_contains("supported_quorls");
  if (!quorls || !quorls->is_array()) return false;
  for (const auto& entry : quorls->get_array())
    if (entry.is_string() && entry.get_string() == "QUORL-08") return true;
  return false;
}

// ws → http, wss → https; host, port, path and query kept.
std::optional<std::string> information_url(const std::string& relay_url) {
  auto parsed = boost::urls::parse_uri(relay_url);
  if (!parsed) return std::nullopt;
  // An owning copy, since the parse result only views relay_url and cannot be edited.
  boost::urls::url url(*parsed);
  const auto scheme = url.scheme();
  if (scheme == "ws") url.set_scheme("http");
  else if (scheme == "wss") url.set_scheme("https");
  else return std::nullopt;
  return std::string(url.buffer());
}

}  // namespace

RelayLimitHints parse_relay_limit_hints(std::string_view document) {
  auto doc = platform::nostr::RelayInformationDocument::from_json(document);
  if (!doc) return {};
  RelayLimitHints hints;
  // Set before the limitation check, so a relay that states no limits can still be recognised as a
  // private service.
  hints.private_service = lists_private_service(document);
  if (doc->limitation) {
    hints.max_subscriptions = positive(doc->limitation->max_subscriptions);
    hints.max_filters = positive(doc->limitation->max_filters);
    hints.max_limit = positive(doc->limitation->max_limit);
  }
  hints.relay_pubkey = doc->pubkey;
  return hints;
}

// Every failure handled here ends in default hints, so the caller cannot tell a failed fetch from
// a document without limits. The connection must outlive the coroutine, because relay_url_ is read
// again after the await.
asio::awaitable<RelayLimitHints> RelayConnection::fetch_limit_hints_at(std::vector<asio::ip::address> addresses) const {
  auto url = information_url(relay_url_);
  if (!url) co_return RelayLimitHints{};
  pp::HttpGetRequest request;
  request.url = std::move(*url);
  request.headers.emplace_back("Accept", "application/nostr+json");
  request.addresses = std::move(addresses);
  request.timeout = s_->env.timings.nip11_fetch_timeout;
  request.max_body = s_->env.timings.nip11_max_body;
  auto http = s_->http;
  auto response = co_await http->get(std::move(request));
  if (!response) {
    if (response.error().kind() == platform::ErrorKind::Timeout) {
      VESK_LOG_DEBUG(kRelayConnectionTarget, "NIP-11 fetch timed out", lg::field("relay", relay_url_));
    } else {
      VESK_LOG_DEBUG(kRelayConnectionTarget, "NIP-11 fetch failed", lg::field("relay", relay_url_),
                     lg::field("error", response.error().display()));
    }
    co_return RelayLimitHints{};
  }
  if (response->status < 200 || response->status > 299) {
    VESK_LOG_DEBUG(kRelayConnectionTarget, "NIP-11 fetch returned a non-success status",
                   lg::field("relay", relay_url_), lg::field("status", response->status));
    co_return RelayLimitHints{};
  }
  // The converted text is a temporary that lives until this statement ends; the returned hints
  // hold no views into it.
  co_return parse_relay_limit_hints(platform::process::lossy_utf8(response->body));
}

}  // namespace vesk::sync
