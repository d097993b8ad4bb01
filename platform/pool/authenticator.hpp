#pragma once
// NIP-42: how the pool answers a relay's AUTH challenge.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace platform::pool {

namespace asio = boost::asio;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The signed kind-22242 event that answers `challenge` from the relay at
  // `relay_url`.
  virtual asio::awaitable<Result<platform::nostr::Event>> sign_auth(std::string relay_url,
                                                                     std::string challenge) = 0;
};

// Signs with a key pair held in memory (the relay owner's keys).
class SignerAuthenticator final : public Authenticator {
 public:
  explicit SignerAuthenticator(platform::nostr::Keys keys) : keys_(std::move(keys)) {}
  asio::awaitable<Result<platform::nostr::Event>> sign_auth(std::string relay_url,
                                                             std::string challenge) override;

 private:
  platform::nostr::Keys keys_;
};

// The AUTH event itself: kind 22242, tags "relay" and "challenge", empty content.
Result<platform::nostr::Event> build_auth_event(const platform::nostr::Keys& keys, std::string_view relay_url,
                                                std::string_view challenge);

}  // namespace platform::pool
