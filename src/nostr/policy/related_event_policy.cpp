#include "src/nostr/policy/related_event_policy.hpp"

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/tags.hpp"

namespace vesk::nostr::policy {

namespace {

constexpr const char* kTarget = "vesk_quorl::policy";

}  // namespace

EventReferences RelatedEventPolicy::extract_reference_tags(const platform::nostr::Event& event) {
  EventReferences refs;
  append_reference_tags(event, refs);
  return refs;
}

void RelatedEventPolicy::append_reference_tags(const platform::nostr::Event& event, EventReferences& refs) {
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0].size() != 1) continue;
    const char name = tag[0][0];
    const std::string& value = tag[1];
    const bool has_colon = value.find(':') != std::string::npos;
    if (name == 'a' || name == 'A') {
      if (has_colon) refs.coordinates.push_back(value);
    } else if (name == 'e' || name == 'E' || name == 'q') {
      if (name == 'q' && has_colon) {
        refs.coordinates.push_back(value);
      } else if (auto id = platform::nostr::parse_event_id_tag(value)) {
        refs.event_ids.push_back(*id);
      }
    }
  }
}

boost::asio::awaitable<platform::relay::PolicyResult> RelatedEventPolicy::handle(platform::nostr::Event event,
                                                                                std::string label) const {
  const auto refs = extract_reference_tags(event);
  const std::string id_hex = event.id.hex();
  auto query_failed = [&](const std::string& error) {
    VESK_LOG_WARN(kTarget, "Database query failed for " + label + " " + id_hex + ", rejecting (fail-secure): " + error);
    return platform::relay::policy_refuse(std::string(kQueryFailedPrefix), "Database query failed: " + error);
  };

  for (const auto& text : refs.coordinates) {
    // A coordinate that does not read names nothing that could be stored.
    auto coordinate = platform::nostr::Coordinate::parse(text);
    if (!coordinate) continue;
    platform::nostr::Filter filter;
    filter.add_kind(coordinate->kind).add_author(coordinate->pubkey).add_tag('d', coordinate->identifier).with_limit(1);
    auto found = co_await database_->count(std::move(filter));
    if (!found) co_return query_failed(found.error().display());
    if (*found > 0) {
      VESK_LOG_DEBUG(kTarget, "Accepted " + label + " event " + id_hex + ": references accepted repository " + text);
      co_return platform::relay::policy_accept();
    }
  }

  if (!refs.event_ids.empty()) {
    platform::nostr::Filter filter;
    for (const auto& id : refs.event_ids) filter.add_id(id);
    filter.with_limit(1);
    auto found = co_await database_->query(std::move(filter));
    if (!found) co_return query_failed(found.error().display());
    if (!found->empty()) {
      VESK_LOG_DEBUG(kTarget, "Accepted " + label + " event " + id_hex + ": references accepted event " +
                                  found->front().id.hex());
      co_return platform::relay::policy_accept();
    }
  }

  for (char letter : {'e', 'E', 'q'}) {
    platform::nostr::Filter filter;
    filter.add_tag(letter, id_hex).with_limit(1);
    auto found = co_await database_->count(std::move(filter));
    if (!found) co_return query_failed(found.error().display());
    if (*found > 0) {
      VESK_LOG_DEBUG(kTarget, "Accepted " + label + " event " + id_hex + ": referenced by accepted event");
      co_return platform::relay::policy_accept();
    }
  }

  VESK_LOG_INFO(kTarget, "Rejected orphan " + label + " event " + id_hex + " (kind=" + std::to_string(event.kind) +
                             ", pubkey=" + event.pubkey.hex() + "): no references to accepted repos or events (checked " +
                             std::to_string(refs.coordinates.size()) + " addressable, " +
                             std::to_string(refs.event_ids.size()) + " event refs)");
  co_return platform::relay::policy_refuse(std::string(kOrphanPrefix),
                                           label + " event must reference an accepted repository or accepted event");
}

}  // namespace vesk::nostr::policy
