#pragma once
// NIP-42 authentication of private-mode WebSocket sessions. The session gets
// an AUTH challenge, every other client message is refused until a member's
// valid AUTH arrives, and then the session is bridged into the relay through
// an in-process pipe. The bridge checks membership before every message it
// forwards and closes the session once the member set no longer holds the
// authenticated key.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/nostr/message.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/nostr/types.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/transport.hpp"
#include "src/private/access.hpp"

namespace vesk::private_::ws_auth {

// Outcome of a session or a step of it: success or an error text for the
// debug log.
template <class T>
using SessionResult = std::expected<T, std::string>;

inline constexpr std::string_view kInvalidAuth = "auth-required: invalid NIP-42 authentication";
inline constexpr std::string_view kNotWhitelisted = "restricted: authenticated pubkey is not whitelisted";
inline constexpr std::string_view kPublishRefused = "auth-required: authenticate before publishing";
inline constexpr std::string_view kReadRefused = "auth-required: authenticate before reading";
inline constexpr std::string_view kSyncRefused = "auth-required: authenticate before syncing";
inline constexpr std::string_view kMessageRefused = "auth-required: authenticate before sending relay messages";
inline constexpr std::string_view kTimedOut = "NIP-42 authentication timed out";
inline constexpr std::string_view kClosedEarly = "connection closed before authentication";

inline constexpr std::int64_t kMaxAuthClockSkewSeconds = 120;
// AUTH messages a client may send before it is dismissed.
inline constexpr int kMaxAuthAttempts = 3;

struct SessionOptions {
  // Starts once the challenge has been sent.
  std::chrono::milliseconds auth_timeout{30000};
  // Unix seconds for the AUTH time window; the system clock when empty.
  std::function<std::int64_t()> clock;
};

// "wss://<service address>" and "ws://<service address>", in that order.
SessionResult<std::array<platform::nostr::RelayUrl, 2>> relay_url_candidates(std::string_view service_address);

// Sends one relay message (JSON text) as a WebSocket text message.
boost::asio::awaitable<SessionResult<void>> send_relay_message(platform::relay::MessageTransport& client,
                                                               std::string json);

// The refusal that fits a client message other than AUTH.
boost::asio::awaitable<SessionResult<void>> send_auth_required(platform::relay::MessageTransport& client,
                                                               const platform::nostr::ClientMessage& message);

// Reads client messages until a member authenticates (its key) or the
// handshake fails. No timeout of its own.
boost::asio::awaitable<SessionResult<platform::nostr::PublicKey>> authenticate(
    platform::relay::MessageTransport& client, std::string challenge, std::string service_address,
    PrivateAccess access, std::function<std::int64_t()> clock = {});

// Serves an authenticated client through the relay until either side ends
// or the key loses membership.
boost::asio::awaitable<SessionResult<void>> bridge(std::unique_ptr<platform::relay::MessageTransport> client,
                                                   platform::relay::RelayHandle relay,
                                                   boost::asio::ip::tcp::endpoint client_addr, PrivateAccess access,
                                                   platform::nostr::PublicKey key);

// The whole private session over an accepted client connection: challenge,
// authentication under the timeout, then the bridge.
boost::asio::awaitable<SessionResult<void>> authenticate_and_bridge(
    std::unique_ptr<platform::relay::MessageTransport> client, platform::relay::RelayHandle relay,
    boost::asio::ip::tcp::endpoint client_addr, PrivateAccess access, std::string service_address,
    SessionOptions options = {});

// Over an upgraded WebSocket: frames it with the relay's message limits.
boost::asio::awaitable<SessionResult<void>> authenticate_and_bridge(platform::relay::WebSocketStream ws,
                                                                    platform::relay::RelayHandle relay,
                                                                    boost::asio::ip::tcp::endpoint client_addr,
                                                                    PrivateAccess access,
                                                                    std::string service_address,
                                                                    SessionOptions options = {});

}  // namespace vesk::private_::ws_auth
