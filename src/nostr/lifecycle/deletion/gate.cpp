// The admission gate: a stored deletion request or request to vanish that
// still gates refuses later copies of what it covers, and each refusal
// counts as a use of the request, which keeps it (or makes it again)
// served.
#include <algorithm>
#include <limits>
#include <variant>

#include "platform/base/log.hpp"
#include "platform/nostr/kinds.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::deletion";

// Vanish requests first; then by id, so that the choice is stable.
bool wins_over(const RequestLifecycleRecord& a, const RequestLifecycleRecord& b) {
  const bool av = a.request.kind == 62;
  const bool bv = b.request.kind == 62;
  if (av != bv) return av;
  return a.request.id.hex() < b.request.id.hex();
}

void add_unique(std::vector<RequestLifecycleRecord>& into, Tombstones::Records more) {
  for (auto& r : more)
    if (std::none_of(into.begin(), into.end(), [&](const auto& x) { return x.request.id == r.request.id; }))
      into.push_back(std::move(r));
}

}  // namespace

asio::awaitable<platform::Result<std::vector<RequestLifecycleRecord>>> DeletionPolicy::covering_requests(
    const pn::Event& event, std::uint64_t now) const {
  if (!context_.tombstones) co_return platform::fail("no tombstone store");
  const auto& tombstones = *context_.tombstones;
  std::vector<RequestLifecycleRecord> found;
  // Only the event's author can have asked to delete it or to vanish, and
  // most authors never have: one look answers for every kind of request.
  VESK_CO_TRY(bool any, co_await tombstones.may_hold_requests_by(event.pubkey));
  if (!any) co_return found;

  VESK_CO_TRY(auto vanish, co_await tombstones.vanish_candidates(event.pubkey));
  // A request to vanish covers what was created up to it, but not itself:
  // a copy of the request is processed again, as long as it is served.
  std::erase_if(vanish,
                [&](const auto& r) { return r.request.created_at < event.created_at || r.request.id == event.id; });
  add_unique(found, std::move(vanish));

  // Requests are never deleted by a later request (what they deleted could
  // come back), so none refuses them either.
  const bool is_request = Tombstones::is_request_kind(event.kind);
  if (!is_request) {
    VESK_CO_TRY(auto by_id, co_await tombstones.event_deletion_candidates(event.id, event.pubkey));
    add_unique(found, std::move(by_id));
  }

  if (!is_request && (pn::is_replaceable(event.kind) || pn::is_addressable(event.kind))) {
    const std::string prefix = std::to_string(event.kind) + ":" + event.pubkey.hex();
    std::vector<std::string> coordinates;
    if (pn::is_addressable(event.kind)) {
      if (auto d = identifier_from_event(event)) coordinates.push_back(prefix + ":" + *d);
      else if (event.kind == 30617) coordinates.push_back(prefix + ":");
    } else {
      // Replaceable events are named with or without the empty identifier.
      coordinates.push_back(prefix + ":");
      coordinates.push_back(prefix);
    }
    for (auto& coordinate : coordinates) {
      VESK_CO_TRY(auto by_coordinate,
                  co_await tombstones.coordinate_deletion_candidates(std::move(coordinate), event.created_at));
      add_unique(found, std::move(by_coordinate));
    }
  }

  std::vector<RequestLifecycleRecord> live;
  for (auto& record : found) {
    VESK_CO_TRY(bool expired, request_is_expired(context_.config, record, now));
    if (!expired) live.push_back(std::move(record));
  }
  std::sort(live.begin(), live.end(), wins_over);
  co_return live;
}

DeletionService::DeletionService(DeletionContext context)
    : context_(std::move(context)),
      policy_(context_),
      relay_urls_(relay_url_candidates(context_.config.service_address())) {}

platform::Result<bool> DeletionService::request_is_expired(const config::Config& config,
                                                           const RequestLifecycleRecord& record, std::uint64_t now) {
  return deletion::request_is_expired(config, record, now);
}

bool DeletionService::passes_gate_at_once(const pn::Event& event) const {
  if (context_.config.deletion_request_disrespector) return true;
  // Every request that could cover the event is its author's own.
  if (!context_.tombstones) return false;
  auto any = context_.tombstones->known_to_hold_requests_by(event.pubkey);
  return any && !*any;
}

std::uint64_t DeletionService::recorded_requests() const {
  return context_.tombstones ? context_.tombstones->recorded_epoch() : 0;
}

std::uint64_t DeletionService::recorded_requests_after_save() const {
  return context_.tombstones ? context_.tombstones->recorded_epoch_after_save() : 0;
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::gate(const pn::Event& event) {
  auto verdict = co_await gate_verdict(event);
  co_return std::move(verdict.refusal);
}

RequestTicket DeletionService::request_ticket() const {
  return context_.tombstones ? context_.tombstones->ticket() : RequestTicket{};
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::after_judged_save(const pn::Event& event,
                                                                                 RequestTicket ticket) {
  if (!context_.tombstones || !context_.tombstones->moved_since(ticket)) co_return std::nullopt;
  if (auto removed = co_await second_look(event)) co_return removed;
  if (event.kind == 1618 || event.kind == 1619) co_return co_await remove_if_orphaned(event);
  co_return std::nullopt;
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::second_look(const pn::Event& event) {
  if (auto removed = co_await remove_if_covered(event)) co_return removed;
  if (event.kind == 30618) co_return co_await remove_if_unanchored(event);
  co_return std::nullopt;
}

asio::awaitable<bool> DeletionService::state_unanchored(const std::string& identifier) const {
  if (context_.purgatory && !context_.purgatory->announcements_for_identifier(identifier).empty()) co_return false;
  pn::Filter anchors;
  anchors.add_kind(30617).add_tag('d', identifier).with_limit(1);
  auto found = co_await context_.database->query(std::move(anchors));
  // Unsure counts as anchored: the state stays.
  co_return found && found->empty();
}

bool DeletionService::pull_request_anchor_held(const pn::Event& pr) const {
  if (context_.purgatory)
    for (const auto& identifier : DeletionPolicy::pr_identifiers_from_a_tags(pr))
      if (!context_.purgatory->announcements_for_identifier(identifier).empty()) return true;
  return false;
}

asio::awaitable<bool> DeletionService::taken_by_cascade(const pn::Event& event) const {
  if (context_.config.deletion_request_disrespector) co_return false;
  if (event.kind == 30618) {
    auto d = identifier_from_event(event);
    co_return d && co_await state_unanchored(*d);
  }
  if (event.kind == 1618 || event.kind == 1619)
    co_return !pull_request_anchor_held(event) && co_await policy_.pull_request_unanchored(event);
  co_return false;
}

asio::awaitable<std::optional<LifecycleWriteGuard>> DeletionService::lock_cascade_scope(RepositoryScope scope) const {
  if (!context_.repository_lifecycle) co_return std::nullopt;
  auto taken = co_await context_.repository_lifecycle->write_repository(std::move(scope));
  co_return std::optional<LifecycleWriteGuard>(std::move(taken));
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::remove_if_unanchored(const pn::Event& state) {
  // The announcements' deletion takes the states no announcement anchors
  // any more: one saved after that look goes the same way.
  if (context_.config.deletion_request_disrespector) co_return std::nullopt;
  auto d = identifier_from_event(state);
  if (!d) co_return std::nullopt;
  // Looked at first without a lock, then again under the repository's
  // write lock, as every cascade works: a recovery that brings an
  // announcement back comes before or after, not between.
  std::optional<LifecycleWriteGuard> lock;
  for (int look = 0;; ++look) {
    if (!co_await state_unanchored(*d)) co_return std::nullopt;
    if (look > 0) break;
    RepositoryScope scope{state.pubkey.hex(), *d};
    auto taken = co_await lock_cascade_scope(std::move(scope));
    lock = std::move(taken);
  }
  VESK_LOG_INFO(kTarget, "Removing a state saved after the announcements of its repository were deleted",
                field("event_id", state.id.hex()), field("identifier", *d));
  if (context_.purgatory) context_.purgatory->remove_state(*d, state.id);
  ArchivedIds archived;
  (void)co_await policy_.delete_repo_state_if_identifier_is_unanchored(*d, unix_now(), HoldingSource::Nip09,
                                                                       archived);
  co_return platform::relay::policy_refuse("invalid", "no announcement exists for this repository");
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::remove_if_orphaned(const pn::Event& pr) {
  // The announcement's cascade took the pull requests only it anchored:
  // one promoted after that look goes the same way.
  if (context_.config.deletion_request_disrespector) co_return std::nullopt;
  if (pull_request_anchor_held(pr)) co_return std::nullopt;
  auto scope = DeletionPolicy::pr_event_primary_announcement_scope(pr);
  if (!scope) co_return std::nullopt;
  // Under the repository's write lock, as every cascade.
  RepositoryScope locked{scope->owner_hex, scope->identifier};
  auto lock = co_await lock_cascade_scope(std::move(locked));
  if (pull_request_anchor_held(pr)) co_return std::nullopt;
  ArchivedIds archived;
  if (!co_await policy_.cascade_delete_unanchored_pull_request(pr, unix_now(), HoldingSource::Nip09, archived))
    co_return std::nullopt;
  VESK_LOG_INFO(kTarget, "Removed a pull request saved after the announcements of its repository were deleted",
                field("event_id", pr.id.hex()));
  co_return platform::relay::policy_refuse("invalid", "no announcement exists for this repository");
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::remove_if_covered(const pn::Event& event) {
  auto verdict = co_await gate_verdict(event);
  if (!verdict.refusal || !verdict.request) {
    // A failed look leaves the saved event as it is: the request, if one
    // covers it, is applied again by its next copy.
    co_return std::nullopt;
  }
  VESK_LOG_INFO(kTarget, "Removing an event saved after a request covering it was recorded",
                field("event_id", event.id.hex()), field("kind", event.kind),
                field("request_id", verdict.request->id.hex()));
  co_await apply_again(std::move(*verdict.request));
  co_return std::move(verdict.refusal);
}

asio::awaitable<void> DeletionService::apply_again(pn::Event request) {
  if (request.kind == 62) {
    auto applying = context_.tombstones ? std::optional(context_.tombstones->applying()) : std::nullopt;
    RepositoryLifecycleLocks::RequestInLine line;
    auto applied = co_await policy_.apply_nip62_vanish(request, line);
    if (!applied)
      VESK_LOG_ERROR(kTarget, "Failed to apply a request to vanish again", field("event_id", request.id.hex()),
                     field("error", applied.error().display()));
    (void)co_await evict_author_from_purgatory(request.pubkey, request.created_at);
  } else {
    co_await policy_.reapply(std::move(request));
  }
}

asio::awaitable<DeletionService::SaveDoor> DeletionService::before_judged_save(const pn::Event& event,
                                                                               RequestTicket ticket) {
  SaveDoor door;
  if (!context_.tombstones) co_return door;
  // With a request recorded since the ticket, this returns once the
  // applications entered before the section are over: what they took is
  // in the store, and a request recorded after this look waits for the
  // save; one recorded before it is found here.
  auto opened = co_await context_.tombstones->open_save_section(ticket);
  door.section = std::move(opened.section);
  if (!opened.moved) co_return door;
  auto verdict = co_await gate_verdict(event);
  if (verdict.refusal && verdict.request) {
    door.section = lifecycle::SaveSection();
    VESK_LOG_INFO(kTarget, "Not saving an event that a request recorded meanwhile covers",
                  field("event_id", event.id.hex()), field("kind", event.kind),
                  field("request_id", verdict.request->id.hex()));
    const auto cutoff = static_cast<std::uint64_t>(verdict.request->created_at);
    co_await apply_again(std::move(*verdict.request));
    co_await undo_before_save(event, cutoff);
    door.refusal = std::move(verdict.refusal);
    co_return door;
  }
  // A failed look saves: the look after the save tries again.
  if (verdict.refusal) co_return door;
  // Not named, but taken all the same by the cascade of the announcements
  // a request deleted meanwhile, as the look after the save would take it.
  if (!co_await taken_by_cascade(event)) co_return door;
  door.section = lifecycle::SaveSection();
  VESK_LOG_INFO(kTarget, "Not saving an event whose repository's announcements a request deleted meanwhile",
                field("event_id", event.id.hex()), field("kind", event.kind));
  co_await undo_before_save(event, unix_now());
  door.refusal = platform::relay::policy_refuse("invalid", "no announcement exists for this repository");
  co_return door;
}

asio::awaitable<void> DeletionService::undo_before_save(const pn::Event& event, std::uint64_t cutoff) {
  // Neither stored nor held, the event names nothing the request can find
  // again: what the road wrote for it before the save goes here, as the
  // request takes a held state's refs and a held pull request's.
  std::set<std::string> identifiers;
  if (event.kind == 30618) {
    if (auto d = identifier_from_event(event)) identifiers.insert(*d);
  } else if (event.kind == 1618 || event.kind == 1619) {
    identifiers = DeletionPolicy::pr_identifiers_from_a_tags(event);
  }
  if (identifiers.empty()) co_return;
  std::vector<RepositoryScope> scopes;
  for (const auto& identifier : identifiers) co_await policy_.add_identifier_scopes(identifier, scopes);
  std::vector<LifecycleWriteGuard> locks;
  if (context_.repository_lifecycle) locks = co_await context_.repository_lifecycle->write_repositories(std::move(scopes));
  if (event.kind == 30618) {
    const std::vector<pn::Event> removed{event};
    co_await policy_.realign_identifier_state(*identifiers.begin(), {}, cutoff, removed);
  } else {
    co_await policy_.delete_pr_event_git_refs(event);
  }
}

asio::awaitable<PromotionMark> DeletionService::begin_promotion(std::string identifier, PromotionStart start) {
  if (!context_.repository_lifecycle) co_return PromotionMark();
  co_return co_await context_.repository_lifecycle->begin_promotion(std::move(identifier), start);
}

bool DeletionService::request_in_line(std::string_view identifier) const {
  return context_.repository_lifecycle && context_.repository_lifecycle->request_in_line(identifier);
}

asio::awaitable<void> DeletionService::requests_in_line_ended(std::string identifier) {
  if (context_.repository_lifecycle) co_await context_.repository_lifecycle->requests_in_line_ended(std::move(identifier));
}

asio::awaitable<DeletionService::GateVerdict> DeletionService::gate_verdict(const pn::Event& event) {
  // Archival mode: requests are kept but their targets stay admissible.
  if (context_.config.deletion_request_disrespector) co_return GateVerdict{};
  auto fail = [&](std::string what, std::string error) -> GateVerdict {
    VESK_LOG_ERROR(kTarget, "Deletion-request admission gate failed while " + what, field("event_id", event.id.hex()),
                   field("error", error));
    return GateVerdict{platform::relay::policy_refuse("error", "internal error " + what + ": " + error), std::nullopt};
  };

  const auto now = unix_now();
  auto candidates = co_await policy_.covering_requests(event, now);
  if (!candidates) co_return fail("collecting deletion-request candidates", candidates.error().display());
  if (candidates->empty()) co_return GateVerdict{};

  // The lifecycles are read again under the lock: a request may have been
  // used, reclassified or expired since.
  std::optional<RequestLifecycleRecord> winner;
  {
    auto guard = co_await context_.tombstones->lock_lifecycle();
    for (const auto& candidate : *candidates) {
      auto current = co_await context_.tombstones->lifecycle_for_request_result(candidate.request.id);
      if (!current) {
        auto failed = fail("reading deletion-request lifecycle", current.error().display());
        co_return failed;
      }
      if (!*current || (*current)->classification != RequestClassification::LocallyActionable) continue;
      auto expired = request_is_expired(context_.config, **current, now);
      if (!expired) {
        auto failed = fail("evaluating deletion-request retention", expired.error().display());
        co_return failed;
      }
      if (*expired) continue;
      winner = std::move(**current);
      break;
    }
    if (!winner) co_return GateVerdict{};
    auto used = co_await context_.tombstones->mark_request_used_locked(winner->request.id, now);
    if (!used) {
      auto failed = fail("recording deletion-request use", used.error().display());
      co_return failed;
    }
  }

  // Used again, the request is served again: clients can read it from the
  // relay once more.
  auto served = co_await context_.database->event_by_id(winner->request.id);
  if (served && !served->has_value()) {
    auto saved = co_await context_.database->save_event(winner->request);
    if (!saved)
      VESK_LOG_WARN(kTarget, "Failed to serve a used deletion request again", field("event_id", winner->request.id.hex()),
                    field("error", saved.error().display()));
  }
  const bool vanish = winner->request.kind == 62;
  VESK_LOG_DEBUG(kTarget, "Refused event covered by a stored request", field("event_id", event.id.hex()),
                 field("request_id", winner->request.id.hex()));
  auto refusal = platform::relay::policy_refuse("blocked", std::string(vanish ? kVanishedMessage : kDeletedMessage));
  co_return GateVerdict{std::move(refusal), std::move(winner->request)};
}

asio::awaitable<platform::Result<bool>> DeletionService::admits(const pn::Event& event) {
  auto gated = co_await gate(event);
  co_return !gated.has_value();
}

asio::awaitable<std::optional<std::string>> DeletionService::refuses_pull_request_ref(pn::EventId id,
                                                                                      pn::PublicKey author,
                                                                                      std::optional<pn::Event> known) {
  // An event not seen here is covered only by a deletion request of its
  // author naming its id: a request to vanish covers what was created
  // before it, which nothing says of an unseen event.
  pn::Event subject;
  if (known) {
    subject = std::move(*known);
  } else {
    subject.id = id;
    subject.pubkey = author;
    subject.kind = 1618;
    subject.created_at = std::numeric_limits<pn::Timestamp>::max();
  }
  auto gated = co_await gate(subject);
  if (!gated) co_return std::nullopt;
  if (const auto* answer = std::get_if<platform::relay::PolicyAnswer>(&*gated)) co_return answer->message;
  co_return std::string(kDeletedMessage);
}

}  // namespace vesk::nostr::lifecycle::deletion
