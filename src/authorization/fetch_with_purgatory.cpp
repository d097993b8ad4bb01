/*
 * Combines stored repository data with the announcements held in purgatory, keeping one winner per
 * author and identifier. The stored data is the starting list, and each held announcement is
 * added, replaces its counterpart or is dropped.
 */
#include "src/authorization/fetch_with_purgatory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/log.hpp"
#include "src/authorization/fetch.hpp"

namespace vesk::git::authorization {

namespace ev = nostr::events;
namespace pn = platform::nostr;

boost::asio::awaitable<std::expected<RepositoryData, std::string>> fetch_repository_data_with_purgatory(
    corvex::Corvex& db, const purgatory::Purgatory& purgatory, std::string identifier) {
  auto held = purgatory.announcements_for_identifier(identifier);
  auto data = co_await fetch_repository_data_excluding_purgatory(db, identifier);
  if (!data) co_return std::unexpected(data.error());
  // An announcement present at both reads is now in held twice. The merge absorbs that: the second
  // copy is neither later nor lower in id than the first, so it changes nothing.
  for (auto& e : purgatory.announcements_for_identifier(identifier)) held.push_back(std::move(e));
  for (auto& entry : held) {
    auto a = ev::RepositoryAnnouncement::from_event(std::move(entry.event));
    if (!a) continue;
    auto same = std::find_if(data->announcements.begin(), data->announcements.end(), [&](const auto& x) {
      return x.event.pubkey == a->event.pubkey && x.identifier == a->identifier;
    });
    // A held announcement at time 200 replaces a stored one at 100; with both at 200, it replaces
    // only if its id sorts lower.
    if (same == data->announcements.end()) {
      data->announcements.push_back(std::move(*a));
    } else if (a->event.created_at > same->event.created_at ||
               (a->event.created_at == same->event.created_at && a->event.id < same->event.id)) {
      *same = std::move(*a);
    }
  }
  VESK_LOG_DEBUG("vesk_quorl::git",
                 fmt::format("Fetched repository data with purgatory: {} announcements ({} from purgatory), {} states",
                             data->announcements.size(), held.size(), data->states.size()));
  co_return std::move(*data);
}

boost::asio::awaitable<std::expected<std::optional<pn::Event>, std::string>> get_pr_event_by_id(corvex::Corvex& db,
                                                                                                pn::EventId id) {
  auto found = co_await db.event_by_id(id);
  if (!found) co_return std::unexpected("Database query failed: " + found.error().display());
  std::optional<pn::Event> out;
  // An event of another kind is reported as absent, not as an error.
  if (*found && ((*found)->kind == 1618 || (*found)->kind == 1619)) out = std::move(**found);
  co_return out;
}

}  // namespace vesk::git::authorization
