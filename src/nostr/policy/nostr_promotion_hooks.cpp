/*
 * Carries an event out of purgatory through the steps around its save, then gives refused events
 * that waited for it another try. The small hooks pass their question to the deletion service and
 * let the event through when there is none. Once an announcement is saved, refused announcements
 * of its author and listed maintainers are judged again from the hot cache, and refused states of
 * the keys concerned after them. A re-admission keeps one order: take a ticket, judge, ask
 * may_save, save inside the section, look at the requests again, then broadcast.
 */
#include "src/nostr/policy/nostr_promotion_hooks.hpp"

#include <variant>

#include "platform/base/log.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git::sync {

namespace pn = platform::nostr;
namespace asio = boost::asio;
namespace policy = vesk::nostr::policy;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::purgatory::promotion_hooks";
// Re-admitted and not saved yet: what the tests race a request against.
constexpr std::string_view kReprocessPause = "reprocess_before_save";

// Re-admissions come in as if the sync engine delivered them.
asio::ip::tcp::endpoint synced_sender() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }

}  // namespace

// deletion, relay and index may be null, and the hooks then skip the work that needs them. policy
// must not be null, since the re-admissions call it without a test.
NostrPurgatoryPromotionHooks::NostrPurgatoryPromotionHooks(std::shared_ptr<policy::DeletionService> deletion,
                                                           platform::relay::RelayHandle relay,
                                                           std::shared_ptr<policy::Nip34WritePolicy> policy,
                                                           std::shared_ptr<policy::RejectedEventsIndex> index,
                                                           purgatory::Purgatory purgatory)
    : deletion_(std::move(deletion)),
      relay_(std::move(relay)),
      policy_(std::move(policy)),
      index_(std::move(index)),
      purgatory_(std::move(purgatory)) {}

std::shared_ptr<NostrPurgatoryPromotionHooks> NostrPurgatoryPromotionHooks::recovery_only(
    std::shared_ptr<policy::Nip34WritePolicy> policy, purgatory::Purgatory purgatory) {
  // The handles are read out before policy is moved into the new object. They are a snapshot: an
  // index or relay set on the policy later is not seen, and with either one null the re-admission
  // of refused events does nothing.
  auto deletion = policy->deletion_service();
  auto index = policy->rejected_events_index();
  auto relay = policy->context().get_local_relay();
  return std::make_shared<NostrPurgatoryPromotionHooks>(std::move(deletion), std::move(relay), std::move(policy),
                                                        std::move(index), std::move(purgatory));
}

std::shared_ptr<NostrPurgatoryPromotionHooks> NostrPurgatoryPromotionHooks::git_push(
    std::shared_ptr<policy::Nip34WritePolicy> policy, std::shared_ptr<policy::RejectedEventsIndex> index,
    platform::relay::RelayHandle relay, purgatory::Purgatory purgatory) {
  auto deletion = policy->deletion_service();
  return std::make_shared<NostrPurgatoryPromotionHooks>(std::move(deletion), std::move(relay), std::move(policy),
                                                        std::move(index), std::move(purgatory));
}

asio::awaitable<void> NostrPurgatoryPromotionHooks::before_event_saved(const pn::Event& event,
                                                                       PromotionContext context) {
  VESK_LOG_TRACE(kTarget, "Preparing purgatory-promoted event for main database persistence",
                 field("event_id", event.id.hex()), field("kind", event.kind), field("context", to_string(context)));
  // Has to run before the save, which would replace the older version of a replaceable event.
  if (deletion_) co_await deletion_->capture_superseded_replaceable_history(event);
}

// Taken before an event is judged, so that requests recorded during the judgement count as new at
// may_save and taken_out_after_save. The empty ticket is not looked at, since both return early
// without a deletion service.
nostr::lifecycle::RequestTicket NostrPurgatoryPromotionHooks::requests_seen() const {
  return deletion_ ? deletion_->request_ticket() : nostr::lifecycle::RequestTicket{};
}

// Catches a request recorded after may_save had let the event through. True means the event is out
// again and must not be broadcast.
asio::awaitable<bool> NostrPurgatoryPromotionHooks::taken_out_after_save(const pn::Event& event,
                                                                         nostr::lifecycle::RequestTicket ticket) {
  if (!deletion_) co_return false;
  auto removed = co_await deletion_->after_judged_save(event, ticket);
  co_return removed.has_value();
}

// section is an out parameter that the caller keeps alive across its save and then clears. Without
// a deletion service it is left untouched and the save goes ahead.
asio::awaitable<bool> NostrPurgatoryPromotionHooks::may_save(const pn::Event& event,
                                                             nostr::lifecycle::RequestTicket ticket,
                                                             nostr::lifecycle::SaveSection& section) {
  if (!deletion_) co_return true;
  auto door = co_await deletion_->before_judged_save(event, ticket);
  section = std::move(door.section);
  co_return !door.refusal;
}

asio::awaitable<nostr::lifecycle::PromotionMark> NostrPurgatoryPromotionHooks::begin_promotion(
    std::string identifier, nostr::lifecycle::PromotionStart start) {
  if (!deletion_) co_return nostr::lifecycle::PromotionMark();
  co_return co_await deletion_->begin_promotion(std::move(identifier), start);
}

asio::awaitable<void> NostrPurgatoryPromotionHooks::before_announcement_promote(const pn::Event& announcement,
                                                                                std::string identifier) {
  if (!deletion_) co_return;
  // Its outcome does not matter here: the held entries speak for it.
  co_await deletion_->maybe_recover_deleted_repository_for_scope(announcement.pubkey, std::move(identifier));
}

asio::awaitable<void> NostrPurgatoryPromotionHooks::after_announcement_saved(const pn::Event& announcement) {
  if (!index_ || !relay_) co_return;
  auto parsed = nostr::events::RepositoryAnnouncement::from_event(announcement);
  if (!parsed) co_return;
  const std::string identifier = parsed->identifier;

  // The author comes first and duplicates are dropped, so no key is worked through twice: author A
  // listing B, A and B gives A, B.
  std::vector<std::string> maintainers{announcement.pubkey.hex()};
  for (auto& m : parsed->listed_maintainers())
    if (std::find(maintainers.begin(), maintainers.end(), m) == maintainers.end()) maintainers.push_back(std::move(m));
  VESK_LOG_DEBUG(kTarget,
                 "Owner announcement promoted from purgatory, checking hot cache for rejected maintainer announcements",
                 field("identifier", identifier), field("event_id", announcement.id.hex()),
                 field("maintainer_count", maintainers.size()));

  for (const auto& maintainer : maintainers) {
    auto key = pn::PublicKey::from_hex(maintainer);
    if (!key) {
      VESK_LOG_WARN(kTarget, "Invalid maintainer public key in promoted announcement", field("maintainer_hex", maintainer),
                    field("error", key.error().display()));
      continue;
    }
    // A copy, so removing entries from the index inside the loop does not disturb the iteration.
    // ids can be longer than hot_events: with 3 ids and 1 event still cached, 3 is logged and 1 is
    // judged again.
    auto candidates = index_->dependency_candidates(*key, identifier, policy::RefusedEntryType::Announcement);
    if (!candidates.ids.empty())
      VESK_LOG_INFO(kTarget, "Found rejected maintainer dependencies after purgatory promotion",
                    field("maintainer", maintainer), field("identifier", identifier),
                    field("dependency_event_count", candidates.ids.size()),
                    field("hot_cache_events", candidates.hot_events.size()));
    for (const auto& event : candidates.hot_events) {
      const std::string event_id = event.id.hex();
      VESK_LOG_INFO(kTarget, "Re-processing maintainer announcement from hot cache after purgatory promotion",
                    field("event_id", event_id), field("maintainer", maintainer), field("identifier", identifier));
      auto sender = synced_sender();
      const auto ticket = requests_seen();
      // answer stays in scope to the end of the iteration, and with it any hold an acceptance
      // carries, so the place taken for the event is kept through the save and the look after it.
      auto answer = co_await policy_->admit_again(event, sender);
      if (!std::holds_alternative<platform::relay::PolicyAccept>(answer)) {
        // The entry stays in the index, so a later promotion can try it again until it expires.
        VESK_LOG_WARN(kTarget, "Maintainer announcement still rejected on re-processing", field("event_id", event_id));
        continue;
      }
      co_await test_seams::pause_point_async(kReprocessPause);
      nostr::lifecycle::SaveSection section;
      if (!co_await may_save(event, ticket, section)) {
        index_->remove(event.id);
        VESK_LOG_INFO(kTarget, "Re-processed event taken out again by a deletion request", field("event_id", event_id));
        continue;
      }
      auto saved = co_await policy_->save_accepted_event(event, policy::PersistenceSource::HotCacheReprocess);
      // Ends the section as soon as the write is over; the state pass further down opens sections
      // of its own.
      section = {};
      if (!saved) {
        VESK_LOG_WARN(kTarget, "Failed to save re-processed maintainer announcement", field("event_id", event_id),
                      field("error", saved.error()));
        continue;
      }
      // Removed once the save has succeeded and not before: a failed save keeps the entry for
      // another try. From here the event is stored, superseded or taken out, and waits for nothing
      // more.
      index_->remove(event.id);
      if (co_await taken_out_after_save(event, ticket)) {
        VESK_LOG_INFO(kTarget, "Re-processed event taken out again by a deletion request", field("event_id", event_id));
        continue;
      }
      if (*saved == policy::SaveOutcome::Replaced) {
        // A superseded announcement is not broadcast, but the refused states of its author are
        // tried all the same.
        co_await reprocess_state_dependencies(event.pubkey, identifier);
        VESK_LOG_DEBUG(kTarget, "Re-processed maintainer announcement was superseded", field("event_id", event_id));
      } else {
        relay_->broadcast(event);
        co_await reprocess_state_dependencies(event.pubkey, identifier);
        VESK_LOG_INFO(kTarget, "Maintainer announcement accepted and saved on re-processing", field("event_id", event_id));
      }
    }
  }
  // Runs even when no maintainer had a refused announcement. The author's states may have been
  // tried in the loop already; those settled there have left the index.
  co_await reprocess_state_dependencies(announcement.pubkey, identifier);
}

// owner and identifier are taken by value, so they stay valid over the suspensions whatever
// becomes of the caller's own.
asio::awaitable<void> NostrPurgatoryPromotionHooks::reprocess_state_dependencies(pn::PublicKey owner,
                                                                                 std::string identifier) {
  if (!index_ || !relay_) co_return;
  auto candidates = index_->dependency_candidates(owner, identifier, policy::RefusedEntryType::State);
  if (!candidates.ids.empty())
    VESK_LOG_INFO(kTarget, "Found rejected state dependencies after purgatory announcement promotion",
                  field("pubkey", owner.hex()), field("identifier", identifier),
                  field("dependency_event_count", candidates.ids.size()),
                  field("hot_cache_events", candidates.hot_events.size()));
  for (const auto& event : candidates.hot_events) {
    const std::string event_id = event.id.hex();
    VESK_LOG_INFO(kTarget, "Re-processing state event after purgatory announcement promotion", field("event_id", event_id),
                  field("pubkey", owner.hex()), field("identifier", identifier));
    auto sender = synced_sender();
    const auto ticket = requests_seen();
    auto answer = co_await policy_->admit_again(event, sender);
    if (std::holds_alternative<platform::relay::PolicyAccept>(answer)) {
      co_await test_seams::pause_point_async(kReprocessPause);
      nostr::lifecycle::SaveSection section;
      if (!co_await may_save(event, ticket, section)) {
        index_->remove(event.id);
        VESK_LOG_INFO(kTarget, "Re-processed event taken out again by a deletion request", field("event_id", event_id));
        continue;
      }
      auto saved = co_await policy_->save_accepted_event(event, policy::PersistenceSource::HotCacheReprocess);
      section = {};
      // A failed save is the one outcome of this chain that leaves the entry in the index for
      // another try. The last branch, stored and still standing, is the one that broadcasts.
      if (!saved) {
        VESK_LOG_WARN(kTarget, "Failed to save re-processed state event", field("event_id", event_id),
                      field("error", saved.error()));
      } else if (co_await taken_out_after_save(event, ticket)) {
        index_->remove(event.id);
        VESK_LOG_INFO(kTarget, "Re-processed event taken out again by a deletion request", field("event_id", event_id));
      } else if (*saved == policy::SaveOutcome::Replaced) {
        index_->remove(event.id);
        VESK_LOG_DEBUG(kTarget, "Re-processed state event was superseded", field("event_id", event_id));
      } else {
        index_->remove(event.id);
        relay_->broadcast(event);
      }
      continue;
    }
    // What is not a PolicyAccept is read as a PolicyAnswer, whose ok tells an event that was held
    // from one refused again; std::get would throw on another alternative.
    const auto& refused = std::get<platform::relay::PolicyAnswer>(answer);
    if (refused.ok) {
      // Taken without being stored (held for its git data): the fetch will
      // bring it the rest of the way.
      index_->remove(event.id);
      purgatory_.enqueue_sync(identifier, purgatory::kImmediateFetchDelay);
    } else {
      // The index entry stays, so a later promotion can find the state again.
      VESK_LOG_WARN(kTarget, "State event still rejected after announcement promotion", field("event_id", event_id));
    }
  }
}

}  // namespace vesk::git::sync
