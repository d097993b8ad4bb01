#include "src/nostr/policy/state_reevaluation.hpp"

#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/tags.hpp"
#include "platform/relay/relay.hpp"
#include "src/nostr/policy/event_persistence.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;
using platform::log::field;

constexpr const char* kTarget = "vesk_quorl::policy::reevaluation";

}  // namespace

asio::awaitable<void> DependentStateReevaluation::check_purgatory_state_events_for_identifier(std::string identifier) {
  if (deps_.purgatory->state_events(identifier).empty()) co_return;
  // A promotion of the identifier from here to the end: it may run inside
  // another (a pass re-admitting an announcement), which it joins.
  lifecycle::PromotionMark under_way;
  if (deps_.deletion)
    under_way = co_await deps_.deletion->begin_promotion(identifier, lifecycle::PromotionStart::BesidePromotions);
  // Before the entries are read: see store_released.
  const auto ticket = deps_.deletion ? deps_.deletion->request_ticket() : lifecycle::RequestTicket{};
  const auto held = deps_.purgatory->state_events(identifier);
  if (held.empty()) co_return;
  VESK_LOG_DEBUG(kTarget, "Checking purgatory state events after announcement acceptance",
                 field("identifier", identifier), field("count", held.size()));
  for (const auto& event : held) {
    const std::string id_hex = event.id.hex();
    // The entry's own presence in purgatory is not a duplicate here.
    StatePolicy::Options options{false, true, true};
    auto judged = co_await deps_.state_policy.process_state_event(event, options);
    if (!judged) {
      VESK_LOG_WARN(kTarget, "Error re-evaluating state event in purgatory", field("event_id", id_hex),
                    field("identifier", identifier), field("error", judged.error()));
      continue;
    }
    if (std::holds_alternative<platform::relay::PolicyAccept>(*judged)) {
      VESK_LOG_INFO(kTarget, "State event in purgatory now authorized, will be processed", field("event_id", id_hex),
                    field("identifier", identifier));
      co_await store_released(event, identifier, ticket);
      continue;
    }
    const auto& answer = std::get<platform::relay::PolicyAnswer>(*judged);
    if (!answer.ok && answer.message.find("not authorized") != std::string::npos)
      VESK_LOG_DEBUG(kTarget, "State event in purgatory still not authorized, keeping in purgatory",
                     field("event_id", id_hex), field("identifier", identifier));
    else
      VESK_LOG_DEBUG(kTarget, "State event in purgatory rejected for other reason", field("event_id", id_hex),
                     field("identifier", identifier), field("reason", answer.message));
  }
}

asio::awaitable<void> DependentStateReevaluation::store_released(const pn::Event& event, const std::string& identifier,
                                                                  lifecycle::RequestTicket ticket) {
  if (deps_.deletion) co_await deps_.deletion->capture_superseded_replaceable_history(event);
  co_await test_seams::pause_point_async("reevaluation_before_save");
  DeletionService::SaveDoor door;
  if (deps_.deletion) door = co_await deps_.deletion->before_judged_save(event, ticket);
  if (door.refusal) {
    VESK_LOG_INFO(kTarget, "Re-evaluated state event taken out again by a deletion request",
                  field("event_id", event.id.hex()), field("identifier", identifier));
    deps_.purgatory->remove_state(identifier, event.id);
    co_return;
  }
  auto saved = co_await EventPersistence::save_accepted_event(deps_.database, event,
                                                              PersistenceSource::DirectWritePolicyAcceptance);
  door.section = {};
  if (!saved) {
    // Still held: a later re-evaluation or promotion tries again.
    VESK_LOG_WARN(kTarget, "Failed to store re-evaluated state event", field("event_id", event.id.hex()),
                  field("identifier", identifier), field("error", saved.error()));
    co_return;
  }
  // A request recorded since the entries were read may have looked for it
  // in purgatory and in the store before this save.
  if (deps_.deletion)
    if (auto removed = co_await deps_.deletion->after_judged_save(event, ticket)) {
      VESK_LOG_INFO(kTarget, "Re-evaluated state event taken out again by a deletion request",
                    field("event_id", event.id.hex()), field("identifier", identifier));
      deps_.purgatory->remove_state(identifier, event.id);
      co_return;
    }
  if (*saved == SaveOutcome::Saved && deps_.local_relay) {
    if (auto relay = deps_.local_relay()) relay->broadcast(event);
  }
  deps_.purgatory->remove_state(identifier, event.id);
}

asio::awaitable<void> DependentStateReevaluation::reconcile_stored_state_events_for_identifier(std::string identifier) {
  pn::Filter filter;
  filter.add_kind(events::kRepositoryStateKind).add_tag('d', identifier);
  auto found = co_await deps_.database->query(std::move(filter));
  if (!found) {
    VESK_LOG_WARN(kTarget, "Failed to query stored state for new maintainer repository", field("identifier", identifier),
                  field("error", found.error().display()));
    co_return;
  }
  auto events = std::move(*found);
  std::erase_if(events, [&](const pn::Event& e) {
    auto d = pn::identifier(e);
    return !d || *d != identifier;
  });
  std::sort(events.begin(), events.end(), [](const pn::Event& a, const pn::Event& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  });
  for (const auto& event : events) {
    StatePolicy::Options options{false, false, true};
    auto judged = co_await deps_.state_policy.process_state_event(event, options);
    if (!judged)
      VESK_LOG_WARN(kTarget, "Failed to reapply stored state to new maintainer repository",
                    field("identifier", identifier), field("event_id", event.id.hex()), field("error", judged.error()));
  }
}

}  // namespace vesk::nostr::policy
