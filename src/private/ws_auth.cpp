#include "src/private/ws_auth.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>
#include <type_traits>
#include <variant>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/nip42.hpp"
#include "platform/relay/websocket_transport.hpp"

namespace vesk::private_::ws_auth {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pr = platform::relay;

namespace {

std::unexpected<std::string> session_fail(std::string_view text) { return std::unexpected<std::string>(text); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool within_skew(pn::Timestamp created_at, std::int64_t now) {
  // Timestamps beyond the signed range are far outside the window anyway.
  if (created_at > static_cast<pn::Timestamp>(INT64_MAX)) return false;
  const std::int64_t diff = now - static_cast<std::int64_t>(created_at);
  return diff <= kMaxAuthClockSkewSeconds && diff >= -kMaxAuthClockSkewSeconds;
}

// Which test an AUTH event failed first; nothing when it passed all.
enum class AuthFailure { None, Invalid, NotMember };

AuthFailure check_auth(const pn::Event& event, const std::array<pn::RelayUrl, 2>& candidates,
                       std::string_view challenge, const PrivateAccess& access, std::int64_t now) {
  if (event.kind != pn::kinds::kClientAuth) return AuthFailure::Invalid;
  if (!event.verify()) return AuthFailure::Invalid;
  if (!within_skew(event.created_at, now)) return AuthFailure::Invalid;
  bool relay_matches = false;
  for (const auto& url : candidates) {
    if (pn::is_valid_auth_event(event, url, challenge)) {
      relay_matches = true;
      break;
    }
  }
  if (!relay_matches) return AuthFailure::Invalid;
  if (!access.contains(event.pubkey)) return AuthFailure::NotMember;
  return AuthFailure::None;
}

// Ends the client connection after the handshake when it was won, failed or
// ran out of time; the timer may fire on another thread than the handshake.
struct AuthDeadline {
  std::mutex mu;
  bool settled = false;  // guarded by mu
  bool fired = false;    // guarded by mu
};

}  // namespace

SessionResult<std::array<pn::RelayUrl, 2>> relay_url_candidates(std::string_view service_address) {
  auto secure = pn::RelayUrl::parse("wss://" + std::string(service_address));
  if (!secure) return session_fail(secure.error().display());
  auto plain = pn::RelayUrl::parse("ws://" + std::string(service_address));
  if (!plain) return session_fail(plain.error().display());
  return std::array<pn::RelayUrl, 2>{std::move(*secure), std::move(*plain)};
}

asio::awaitable<SessionResult<void>> send_relay_message(pr::MessageTransport& client, std::string json) {
  pr::Message message;
  message.data = std::move(json);
  auto written = co_await client.write(std::move(message));
  if (!written) co_return session_fail(written.error().display());
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> send_auth_required(pr::MessageTransport& client,
                                                        const pn::ClientMessage& message) {
  std::string reply = std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, pn::ClientEvent>) {
          return pn::relay_ok(m.event.id, false, kPublishRefused);
        } else if constexpr (std::is_same_v<M, pn::ClientReq> || std::is_same_v<M, pn::ClientCount>) {
          return pn::relay_closed(m.subscription_id, kReadRefused);
        } else if constexpr (std::is_same_v<M, pn::ClientNegOpen>) {
          return pn::relay_neg_err(m.subscription_id, kSyncRefused);
        } else {
          return pn::relay_notice(kMessageRefused);
        }
      },
      message);
  auto sent = co_await send_relay_message(client, std::move(reply));
  co_return sent;
}

asio::awaitable<SessionResult<pn::PublicKey>> authenticate(pr::MessageTransport& client, std::string challenge,
                                                           std::string service_address, PrivateAccess access,
                                                           std::function<std::int64_t()> clock) {
  auto candidates = relay_url_candidates(service_address);
  if (!candidates) co_return session_fail(candidates.error());

  int attempts = 0;
  for (;;) {
    auto read = co_await client.read();
    if (!read) co_return session_fail(read.error().display());
    if (!*read) co_return session_fail(kClosedEarly);
    pr::Message& message = **read;
    // Pings are answered by the WebSocket layer; binary frames mean nothing
    // here.
    if (message.binary) continue;

    auto parsed = message.oversized ? platform::Result<pn::ClientMessage>(platform::fail("message too large"))
                                    : pn::parse_client_message(message.data);
    if (!parsed) {
      auto sent = co_await send_relay_message(client, pn::relay_notice(kMessageRefused));
      if (!sent) co_return session_fail(sent.error());
      continue;
    }

    auto* auth = std::get_if<pn::ClientAuth>(&*parsed);
    if (!auth) {
      auto sent = co_await send_auth_required(client, *parsed);
      if (!sent) co_return session_fail(sent.error());
      continue;
    }

    ++attempts;
    const AuthFailure failure = check_auth(auth->event, *candidates, challenge, access, clock ? clock() : unix_now());
    if (failure == AuthFailure::None) {
      auto sent = co_await send_relay_message(client, pn::relay_ok(auth->event.id, true, ""));
      if (!sent) co_return session_fail(sent.error());
      co_return auth->event.pubkey;
    }

    const std::string_view text = failure == AuthFailure::NotMember ? kNotWhitelisted : kInvalidAuth;
    auto sent = co_await send_relay_message(client, pn::relay_ok(auth->event.id, false, text));
    if (!sent) co_return session_fail(sent.error());
    // A non-member is dismissed at once; anyone else gets three tries.
    if (failure == AuthFailure::NotMember || attempts >= kMaxAuthAttempts) {
      co_await client.close();
      co_return session_fail(text);
    }
  }
}

asio::awaitable<SessionResult<void>> authenticate_and_bridge(std::unique_ptr<pr::MessageTransport> client,
                                                             pr::RelayHandle relay, asio::ip::tcp::endpoint client_addr,
                                                             PrivateAccess access, std::string service_address,
                                                             SessionOptions options) {
  if (!relay) co_return session_fail("relay is not available");
  const std::string challenge = pn::random_hex32();
  auto sent = co_await send_relay_message(*client, pn::relay_auth(challenge));
  if (!sent) co_return session_fail(sent.error());

  // The timer drops the socket without a close frame; the pending read then
  // fails and the handshake ends.
  auto deadline = std::make_shared<AuthDeadline>();
  asio::steady_timer timer(client->executor());
  timer.expires_after(options.auth_timeout);
  pr::MessageTransport* raw = client.get();
  timer.async_wait([deadline, raw](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(deadline->mu);
    if (deadline->settled) return;
    deadline->fired = true;
    raw->abort();
  });

  auto authenticated = co_await authenticate(*client, challenge, service_address, access, options.clock);
  bool timed_out;
  {
    std::lock_guard lk(deadline->mu);
    deadline->settled = true;
    timed_out = deadline->fired;
  }
  timer.cancel();
  if (timed_out) co_return session_fail(kTimedOut);
  if (!authenticated) co_return session_fail(authenticated.error());

  auto bridged = co_await bridge(std::move(client), std::move(relay), client_addr, std::move(access), *authenticated);
  co_return bridged;
}

asio::awaitable<SessionResult<void>> authenticate_and_bridge(pr::WebSocketStream ws, pr::RelayHandle relay,
                                                             asio::ip::tcp::endpoint client_addr, PrivateAccess access,
                                                             std::string service_address, SessionOptions options) {
  if (!relay) co_return session_fail("relay is not available");
  // The same message limits as a public session, so that a member cannot
  // send more through the bridge than the relay would take directly.
  pr::WebSocketSettings settings;
  settings.max_message_size = relay->limits().max_message_size;
  settings.write_timeout = relay->limits().write_timeout;
  auto transport = pr::make_websocket_transport(std::move(ws), settings);
  auto result = co_await authenticate_and_bridge(std::move(transport), std::move(relay), client_addr,
                                                 std::move(access), std::move(service_address), options);
  co_return result;
}

}  // namespace vesk::private_::ws_auth
