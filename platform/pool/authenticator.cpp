#include "platform/pool/authenticator.hpp"

#include "platform/nostr/nip42.hpp"
#include "platform/nostr/relay_url.hpp"

namespace platform::pool {

namespace pn = platform::nostr;

Result<pn::Event> build_auth_event(const pn::Keys& keys, std::string_view relay_url, std::string_view challenge) {
  VESK_TRY(auto url, pn::RelayUrl::parse(relay_url));
  return pn::build_auth_event(keys, url, challenge);
}

asio::awaitable<Result<pn::Event>> SignerAuthenticator::sign_auth(std::string relay_url,
                                                                  std::string challenge) {
  co_return build_auth_event(keys_, relay_url, challenge);
}

}  // namespace platform::pool
