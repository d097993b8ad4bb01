/*
 * Reads announcements and states of one identifier with a single store query, then sorts the
 * events by kind into a RepositoryData. Purgatory is not consulted here.
 */
#include "src/authorization/fetch.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace vesk::git::authorization {

namespace ev = nostr::events;

boost::asio::awaitable<std::expected<RepositoryData, std::string>> fetch_repository_data_excluding_purgatory(
    corvex::Corvex& db, std::string identifier) {
  platform::nostr::Filter filter;
  // The kinds are alternatives, while the tag filter applies to both of them.
  filter.kinds = std::set<platform::nostr::Kind>{ev::kRepositoryAnnouncementKind, ev::kRepositoryStateKind};
  filter.tags['d'] = {identifier};
  auto events = co_await db.query(std::move(filter));
  if (!events) co_return std::unexpected("Database query failed: " + events.error().display());
  VESK_LOG_DEBUG("vesk_quorl::git",
                 fmt::format("Fetched {} events for identifier {} from database", events->size(), identifier));
  RepositoryData data;
  for (auto& e : *events) {
    if (e.kind == ev::kRepositoryAnnouncementKind) {
      // The event is moved into the parser, so e is spent afterwards whether or not it parses. The
      // identifier is compared again on the parsed result.
      if (auto a = ev::RepositoryAnnouncement::from_event(std::move(e)); a && a->identifier == identifier)
        data.announcements.push_back(std::move(*a));
    } else if (auto s = ev::RepositoryState::from_event(std::move(e)); s && s->identifier == identifier) {
      data.states.push_back(std::move(*s));
    }
  }
  VESK_LOG_DEBUG("vesk_quorl::git", fmt::format("Parsed {} announcements and {} states from database for identifier {}",
                                                data.announcements.size(), data.states.size(), identifier));
  co_return data;
}

}  // namespace vesk::git::authorization
