// Accepting deletion requests: what they cover is deleted from the main
// store through the fail-safe delete path (and from purgatory where the
// request names it) before the relay stores the request, whose presence
// then gates later copies.
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::relay::PolicyResult;

asio::awaitable<PolicyResult> DeletionService::handle_deletion(const pn::Event& request) {
  pn::Event copy = request;
  auto result = co_await policy_.handle(std::move(copy));
  co_return result;
}

asio::awaitable<void> DeletionService::maybe_apply_runtime_delist_deletion(const pn::Event&) { co_return; }

asio::awaitable<bool> DeletionService::maybe_recover_deleted_repository_for_scope(const pn::PublicKey& owner,
                                                                                std::string identifier) {
  auto recovered = co_await recover_deleted_repository_for_scope(owner, std::move(identifier));
  co_return recovered;
}

}  // namespace vesk::nostr::lifecycle::deletion
