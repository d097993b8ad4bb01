// One run of the synced-event pipeline: existence check (main store and
// purgatory), the door check of the id and signature, admission, save,
// broadcast, the re-judging of what waited for a stored announcement or
// state event, the related-event closure, and the records of refused
// events.
#include <boost/asio/ip/address_v4.hpp>

#include <deque>
#include <set>
#include <unordered_set>

#include "platform/base/log.hpp"
#include "platform/nostr/tags.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/policy/related_event_policy.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using nostr::policy::SaveOutcome;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

// 127.0.0.1 port 0: the write policy's mark of an event pulled by sync.
const asio::ip::tcp::endpoint& synced_sender() {
  static const asio::ip::tcp::endpoint sender(asio::ip::address_v4::loopback(), 0);
  return sender;
}

// The value of the first "d" tag; none when that tag has no value (later
// "d" tags are not consulted).
std::optional<std::string> first_d_value(const pn::Event& event) {
  auto value = pn::identifier(event);
  if (!value) return std::nullopt;
  return std::string(*value);
}

RejectionReason reason_from_message(std::string_view message) {
  auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("doesn't list this service") || has("Announcement must list service"))
    return RejectionReason::DoesNotListService;
  if (has("maintainer") || has("no announcement exists") || has("not authorized"))
    return RejectionReason::MaintainerNotYetValid;
  return RejectionReason::Other;
}

constexpr std::string_view kOrphanRefusal = "event must reference an accepted repository or accepted event";

// Refused events that waited for the stored (key, identifier) of `type`:
// logs what the index knows and re-runs those the hot cache still holds.
asio::awaitable<void> reevaluate_dependencies(const pn::PublicKey& key, const std::string& identifier, EventType type,
                                              std::string_view found_message, std::string_view key_field,
                                              std::string_view key_text, std::string_view label,
                                              const std::string& source_relay, const IngestHandles& handles) {
  if (!handles.index) co_return;
  auto candidates = handles.index->dependency_candidates(key, identifier, type);
  if (!candidates.ids.empty())
    VESK_LOG_INFO(kTarget, found_message, lg::field(key_field, key_text), lg::field("identifier", identifier),
                  lg::field("dependency_event_count", candidates.ids.size()),
                  lg::field("hot_cache_events", candidates.hot_events.size()));
  if (candidates.hot_events.empty()) co_return;
  std::vector<pn::Event> events = std::move(candidates.hot_events);
  std::string text(label);
  std::string id = identifier;
  co_await SyncManager::reprocess_events_from_hot_cache(std::move(events), std::move(text), key, std::move(id),
                                                        source_relay, handles);
}

// Step 5: a stored announcement or state event may be what refused events
// were waiting for.
asio::awaitable<void> after_repository_event_saved(const pn::Event& event, const std::string& source_relay,
                                                   const IngestHandles& handles) {
  if (event.kind == 30617) {
    auto parsed = nostr::events::RepositoryAnnouncement::from_event(event);
    if (!parsed) {
      VESK_LOG_WARN(kTarget, "Failed to parse repository announcement for rejected event invalidation",
                    lg::field("event_id", event.id.hex()), lg::field("error", parsed.error()));
    } else {
      // The owner first, then each further maintainer once.
      std::vector<std::string> maintainers{event.pubkey.hex()};
      for (auto& m : parsed->listed_maintainers()) maintainers.push_back(std::move(m));
      const std::string identifier = parsed->identifier;
      VESK_LOG_DEBUG(kTarget, "Owner announcement accepted, checking for rejected maintainer announcements",
                     lg::field("event_id", event.id.hex()), lg::field("identifier", identifier),
                     lg::field("maintainer_count", maintainers.size()));
      for (const auto& maintainer : maintainers) {
        auto key = pn::PublicKey::from_hex(maintainer);
        if (!key) {
          VESK_LOG_WARN(kTarget, "Invalid maintainer public key in announcement", lg::field("maintainer_hex", maintainer),
                        lg::field("error", key.error().display()));
          continue;
        }
        co_await reevaluate_dependencies(*key, identifier, EventType::Announcement,
                                         "Found rejected maintainer announcement dependencies", "maintainer",
                                         maintainer, "maintainer announcement", source_relay, handles);
      }
      const std::string author = event.pubkey.hex();
      co_await reevaluate_dependencies(event.pubkey, identifier, EventType::State,
                                       "Found rejected state dependencies after announcement acceptance", "pubkey",
                                       author, "state event", source_relay, handles);
    }
  } else if (event.kind == 30618) {
    auto identifier = first_d_value(event);
    if (!identifier) co_return;
    const std::string author = event.pubkey.hex();
    co_await reevaluate_dependencies(event.pubkey, *identifier, EventType::State,
                                     "Found rejected state dependencies after git data became available", "pubkey",
                                     author, "state event", source_relay, handles);
  }
}

// Step 6: refused related events that the stored event resolves, and those
// that each saved candidate resolves in turn, in one queue. Candidates run
// without a closure of their own, so the work stays within the limit.
asio::awaitable<void> run_related_closure(const pn::Event& accepted, const std::string& source_relay,
                                          const IngestHandles& handles, PersistenceSource context) {
  if (!handles.index) co_return;
  auto first = handles.index->related_candidates_resolved_by(accepted);
  std::deque<pn::Event> queue(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  std::unordered_set<pn::EventId> attempted;
  std::size_t saved = 0;
  // Candidates come out of the index, which holds only events that passed
  // the door check (or were verified when restored).
  IngestHandles nested = handles;
  nested.road_verified = true;
  while (!queue.empty()) {
    pn::Event candidate = std::move(queue.front());
    queue.pop_front();
    if (attempted.size() >= kRelatedClosureLimit) continue;
    if (!attempted.insert(candidate.id).second) continue;
    auto result = co_await SyncManager::process_event_static_inner(source_relay, candidate, nested, context, false);
    if (result == ProcessResult::saved()) {
      handles.index->remove(candidate.id);
      ++saved;
      auto more = handles.index->related_candidates_resolved_by(candidate);
      for (auto& e : more) queue.push_back(std::move(e));
    } else if (result.settles_refused_entry()) {
      handles.index->remove(candidate.id);
    }
  }
  if (!attempted.empty())
    VESK_LOG_INFO(kTarget, "Reprocessed dependency-sensitive related-event closure",
                  lg::field("trigger_event", accepted.id.hex()), lg::field("attempted", attempted.size()),
                  lg::field("saved", saved), lg::field("remaining", handles.index->related_len()));
}

// Steps 8 and 9: what is kept of a refused event so that it can be judged
// again once what it depends on arrives.
void record_refusal(const pn::Event& event, ProcessResult result, std::string_view message,
                    const std::string& source_relay, const IngestHandles& handles) {
  if (!handles.index) return;
  if (event.kind == 30617 || event.kind == 30618) {
    auto identifier = first_d_value(event);
    if (!identifier) {
      handles.index->add_unrecoverable(event.id, static_cast<std::uint16_t>(event.kind), source_relay);
      VESK_LOG_WARN(kTarget, "Synced event missing 'd' tag, tracked as unrecoverable by ID",
                    lg::field("event_id", event.id.hex()), lg::field("kind", event.kind),
                    lg::field("relay", source_relay));
      return;
    }
    const RejectionReason reason = reason_from_message(message);
    if (event.kind == 30618) {
      handles.index->add_state_from_relay(event, event.pubkey, *identifier, reason, source_relay);
      VESK_LOG_DEBUG(kTarget, "Added rejected state event to two-tier index", lg::field("event_id", event.id.hex()),
                     lg::field("kind", event.kind), lg::field("identifier", *identifier));
    } else {
      handles.index->add_announcement_from_relay(event, event.pubkey, *identifier, reason, source_relay);
      VESK_LOG_DEBUG(kTarget, "Added rejected announcement to two-tier index", lg::field("event_id", event.id.hex()),
                     lg::field("kind", event.kind), lg::field("identifier", *identifier),
                     lg::field("pubkey", event.pubkey.hex()));
    }
    return;
  }
  if (!result.is_rejected(RejectionCategory::Restricted) || message.find(kOrphanRefusal) == std::string_view::npos)
    return;
  auto refs = nostr::policy::RelatedEventPolicy::extract_reference_tags(event);
  std::set<pn::EventId> ids(refs.event_ids.begin(), refs.event_ids.end());
  std::set<std::string> coordinates(refs.coordinates.begin(), refs.coordinates.end());
  const bool retained =
      handles.index->add_related_from_relay(event, std::move(ids), std::move(coordinates), source_relay);
  VESK_LOG_DEBUG(kTarget, "Indexed dependency-sensitive related event for durable retry",
                 lg::field("event_id", event.id.hex()), lg::field("kind", event.kind), lg::field("retained", retained));
}

}  // namespace

asio::awaitable<ProcessResult> SyncManager::process_event_static(const std::string& source_relay, const pn::Event& event,
                                                                 const IngestHandles& handles,
                                                                 PersistenceSource context) {
  auto result = co_await process_event_static_inner(source_relay, event, handles, context, true);
  co_return result;
}

asio::awaitable<ProcessResult> SyncManager::process_event_static_inner(const std::string& source_relay,
                                                                       const pn::Event& event,
                                                                       const IngestHandles& handles,
                                                                       PersistenceSource context,
                                                                       bool reprocess_related) {
  if (!handles.database || !handles.policy) {
    // Only a manager built without admission (its loop tests) lacks these.
    VESK_LOG_ERROR(kTarget, "Synced event arrived without a store or write policy; not ingested",
                   lg::field("event_id", event.id.hex()), lg::field("relay", source_relay));
    co_return ProcessResult::rejected(RejectionCategory::Error);
  }
  // 1. An event held already costs one read and no policy evaluation.
  auto existing = co_await handles.database->event_by_id(event.id);
  if (!existing) {
    VESK_LOG_WARN(kTarget, "Database error checking event", lg::field("event_id", event.id.hex()),
                  lg::field("error", existing.error().display()));
    co_return ProcessResult::persistence_error();
  }
  if (*existing) {
    VESK_LOG_TRACE(kTarget, "Event already exists, skipping", lg::field("event_id", event.id.hex()));
    co_return ProcessResult::duplicate();
  }
  // So is one purgatory holds: a copy changes nothing there, so it is
  // neither verified nor put to the policy again.
  if (handles.purgatory && handles.purgatory->holds(event)) {
    VESK_LOG_TRACE(kTarget, "Event already held in purgatory, skipping", lg::field("event_id", event.id.hex()));
    co_return ProcessResult::already_held();
  }

  // The save comes before anything else looks at the signature, so an event
  // from a road that did not check it is checked here. A forged event is
  // refused and remembered nowhere: the index would hand it back later.
  if (!handles.road_verified) {
    if (auto verified = event.verify(); !verified) {
      VESK_LOG_WARN(kTarget, "Synced event failed verification; rejected", lg::field("event_id", event.id.hex()),
                    lg::field("relay", source_relay), lg::field("kind", event.kind),
                    lg::field("error", verified.error().display()));
      co_return ProcessResult::rejected(RejectionCategory::Invalid);
    }
  }

  // 2. Admission, as for a client, from the synced sender.
  const std::uint64_t epoch = handles.policy->admission_epoch();
  auto admitted = co_await handles.policy->admit_event(event, synced_sender());
  if (auto* answer = std::get_if<platform::relay::PolicyAnswer>(&admitted)) {
    // 7. Not stored by us.
    const ProcessResult result = classify_policy_result(answer->prefix, answer->message, answer->ok);
    if (result == ProcessResult::duplicate() || result == ProcessResult::purgatory()) {
      VESK_LOG_DEBUG(kTarget, "Event accepted without main-database persistence", lg::field("event_id", event.id.hex()),
                     lg::field("kind", event.kind), lg::field("outcome", result.hydration_outcome()),
                     lg::field("reason", answer->message));
      co_return result;
    }
    VESK_LOG_DEBUG(kTarget, "Event rejected by write policy", lg::field("event_id", event.id.hex()),
                   lg::field("relay", source_relay), lg::field("kind", event.kind),
                   lg::field("outcome", result.hydration_outcome()), lg::field("reason", answer->message));
    record_refusal(event, result, answer->message, source_relay, handles);
    co_return result;
  }

  // What the policy holds for the event until it is saved and looked at
  // again, not longer: what follows may admit more of its repository.
  auto hold = std::move(std::get<platform::relay::PolicyAccept>(admitted).hold);

  // 3. The save.
  auto outcome = co_await nostr::policy::EventPersistence::save_accepted_event(handles.database, event, context);
  if (!outcome) {
    VESK_LOG_ERROR(kTarget, "Failed to save synced event", lg::field("event_id", event.id.hex()),
                   lg::field("relay", source_relay), lg::field("error", outcome.error()));
    co_return ProcessResult::persistence_error();
  }
  if (*outcome == SaveOutcome::Replaced) {
    VESK_LOG_TRACE(kTarget, "Database retained a newer replaceable event during sync",
                   lg::field("event_id", event.id.hex()), lg::field("relay", source_relay));
    co_return ProcessResult::duplicate();
  }
  // A duplicate answer here means another road stored it meanwhile: the
  // event is stored, and what follows is still owed.
  // A request of the same batch (or any other road) recorded while this
  // event was judged may have looked at the store before the save.
  if (handles.policy->saved_epoch() != epoch) {
    auto again = co_await handles.policy->recheck_saved(event);
    if (auto* answer = again ? std::get_if<platform::relay::PolicyAnswer>(&*again) : nullptr) {
      VESK_LOG_DEBUG(kTarget, "Synced event removed again by a request recorded while it was saved",
                     lg::field("event_id", event.id.hex()), lg::field("relay", source_relay),
                     lg::field("reason", answer->message));
      const ProcessResult result = classify_policy_result(answer->prefix, answer->message, answer->ok);
      record_refusal(event, result, answer->message, source_relay, handles);
      co_return result;
    }
  }
  hold.reset();

  // 4. Live subscribers.
  const bool broadcast = handles.local_relay && handles.local_relay->broadcast(event);
  VESK_LOG_DEBUG(kTarget, "Synced event saved and broadcast", lg::field("event_id", event.id.hex()),
                 lg::field("relay", source_relay), lg::field("kind", event.kind), lg::field("broadcast", broadcast));

  // 5. and 6.
  co_await after_repository_event_saved(event, source_relay, handles);
  if (reprocess_related) co_await run_related_closure(event, source_relay, handles, context);
  co_return ProcessResult::saved();
}

}  // namespace vesk::sync
