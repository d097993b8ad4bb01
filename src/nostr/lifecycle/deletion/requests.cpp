// Accepting deletion requests: what they cover is deleted from the main
// store through the fail-safe delete path (and from purgatory where the
// request names it) before the relay stores the request, whose presence
// then gates later copies.
#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::relay::PolicyResult;
using platform::log::field;

namespace {

constexpr std::string_view kServiceTarget = "vesk_quorl::nostr::lifecycle::deletion::service";

// The version that wins among stored replaceable versions: the latest, then
// the smallest id.
const pn::Event* current_version(const std::vector<pn::Event>& versions) {
  const pn::Event* best = nullptr;
  for (const auto& v : versions)
    if (!best || v.created_at > best->created_at || (v.created_at == best->created_at && v.id < best->id)) best = &v;
  return best;
}

}  // namespace

asio::awaitable<PolicyResult> DeletionService::handle_deletion(const pn::Event& request) {
  pn::Event copy = request;
  auto result = co_await policy_.handle(std::move(copy));
  co_return result;
}

asio::awaitable<void> DeletionService::maybe_apply_runtime_delist_deletion(const pn::Event& event) {
  auto incoming = events::RepositoryAnnouncement::from_event(event);
  if (!incoming) co_return;
  const auto service = context_.config.service_address();
  if (incoming->lists_service(service)) co_return;
  const auto owner = event.pubkey.hex();
  const auto& identifier = incoming->identifier;

  pn::Filter versions;
  versions.add_kind(30617).add_author(event.pubkey).add_tag('d', identifier);
  auto stored = co_await context_.database->query(std::move(versions));
  if (!stored) {
    VESK_LOG_WARN(kServiceTarget, "Runtime de-list parity: failed querying existing announcement",
                  field("owner", owner), field("identifier", identifier), field("error", stored.error().display()));
    co_return;
  }
  const pn::Event* current = current_version(*stored);
  if (!current) co_return;
  const bool supersedes =
      current->created_at < event.created_at || (current->created_at == event.created_at && event.id < current->id);
  if (!supersedes) co_return;
  auto previous = events::RepositoryAnnouncement::from_event(*current);
  if (!previous) {
    VESK_LOG_WARN(kServiceTarget, "Runtime de-list parity: failed parsing current announcement",
                  field("event_id", current->id.hex()), field("owner", owner), field("identifier", identifier),
                  field("error", previous.error()));
    co_return;
  }
  if (!previous->lists_service(service)) co_return;

  const auto replaced = current->id.hex();
  pn::Event served = *current;
  // Held under its own source: only a new announcement that lists this
  // service again brings it back, never a restart's allow-list restore.
  auto deleted = co_await policy_.apply_delist_deletion_for_announcement(std::move(served));
  if (deleted)
    VESK_LOG_INFO(kServiceTarget, "Runtime de-list parity: deleted previously served repository", field("owner", owner),
                  field("identifier", identifier), field("replaced_announcement", replaced),
                  field("replacement", event.id.hex()));
  else
    VESK_LOG_ERROR(kServiceTarget, "Runtime de-list parity: deletion flow failed", field("owner", owner),
                   field("identifier", identifier), field("replaced_announcement", replaced),
                   field("replacement", event.id.hex()), field("error", deleted.error().display()));
}

asio::awaitable<bool> DeletionService::maybe_recover_deleted_repository_for_scope(const pn::PublicKey& owner,
                                                                                std::string identifier) {
  auto recovered = co_await recover_deleted_repository_for_scope(owner, std::move(identifier));
  co_return recovered;
}

}  // namespace vesk::nostr::lifecycle::deletion
