// Accepting deletion requests and requests to vanish: what they cover is
// deleted from the main store through the fail-safe delete path (and from
// purgatory where the request names it) before the relay stores the
// request, whose presence then gates later copies.
#include <algorithm>
#include <set>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::deletion";
constexpr std::size_t kMaxDeletionTargets = 2048;

std::string coordinate_text(const pn::Coordinate& c) {
  return std::to_string(c.kind) + ":" + c.pubkey.hex() + ":" + c.identifier;
}

bool is_repository_kind(pn::Kind kind) { return kind == 30617 || kind == 30618; }

// The newest of a coordinate's stored versions: greater created_at, then
// the smaller id.
bool is_newest(const pn::Event& candidate, const std::vector<pn::Event>& versions) {
  for (const auto& v : versions)
    if (v.created_at > candidate.created_at || (v.created_at == candidate.created_at && v.id < candidate.id))
      return false;
  return true;
}

void log_outcome(std::string_view message, const pn::Event& request, const DeletionOutcome& outcome) {
  VESK_LOG_INFO(kTarget, message, field("event_id", request.id.hex()),
                field("main_db_deleted", outcome.main_db_deleted), field("purgatory_removed", outcome.purgatory_removed),
                field("skipped", outcome.skipped), field("failures", outcome.failures));
}

}  // namespace

asio::awaitable<PolicyResult> DeletionService::handle_deletion(const pn::Event& request) {
  std::size_t target_tags = 0;
  for (const auto& tag : request.tags)
    if (tag.size() >= 2 && (tag[0] == "e" || tag[0] == "a")) ++target_tags;
  if (target_tags > kMaxDeletionTargets) {
    VESK_LOG_WARN(kTarget, "Rejected NIP-09 deletion with too many targets", field("event_id", request.id.hex()),
                  field("target_tag_count", target_tags), field("max", kMaxDeletionTargets));
    co_return platform::relay::policy_refuse("invalid", "too many deletion targets");
  }

  const auto ids = pn::event_id_tags(request.tags);
  // Only the author's own coordinates of replaceable and addressable kinds
  // are deleted; others are ignored (a coordinate of kind 5 would undo the
  // author's earlier requests, one of kind 1 every note).
  std::vector<pn::Coordinate> coordinates;
  for (auto& c : pn::coordinate_tags(request.tags))
    if (c.pubkey == request.pubkey && (pn::is_replaceable(c.kind) || pn::is_addressable(c.kind)))
      coordinates.push_back(std::move(c));

  // A stored target of another author refuses the request whole rather
  // than half applying it. Requests themselves are not undone by a later
  // request: deleting one would let what it deleted come back.
  std::vector<pn::EventId> doomed;
  std::vector<pn::Event> doomed_events;
  for (const auto& id : ids) {
    auto stored = co_await context_.database->event_by_id(id);
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Database lookup failed during deletion validation",
                    field("error", stored.error().display()));
      co_return platform::relay::policy_refuse("error", "internal error: " + stored.error().display());
    }
    if (*stored && (*stored)->pubkey != request.pubkey) {
      VESK_LOG_WARN(kTarget, "Rejected invalid NIP-09 deletion: target authored by another pubkey",
                    field("deleter", request.pubkey.hex()), field("target_author", (*stored)->pubkey.hex()),
                    field("target_id", id.hex()));
      co_return platform::relay::policy_refuse("invalid", "cannot delete event authored by another pubkey");
    }
    if (*stored && ((*stored)->kind == pn::kinds::kDeletion || (*stored)->kind == pn::kinds::kRequestToVanish)) continue;
    doomed.push_back(id);
    if (*stored) doomed_events.push_back(**stored);
  }

  if (context_.config.deletion_request_disrespector) {
    // Archival mode: the request is stored, its targets stay.
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored NIP-09 deletion request without applying it",
                  field("event_id", request.id.hex()));
    co_return platform::relay::policy_accept();
  }

  // The repositories this request may change are locked together, sorted.
  std::vector<RepositoryScope> scopes;
  for (const auto& c : coordinates)
    if (is_repository_kind(c.kind)) scopes.push_back(RepositoryScope{request.pubkey.hex(), c.identifier});
  for (const auto& e : doomed_events)
    if (auto d = identifier_from_event(e)) scopes.push_back(RepositoryScope{request.pubkey.hex(), *d});
  std::vector<LifecycleWriteGuard> locks;
  if (context_.repository_lifecycle && !scopes.empty()) {
    auto taken = co_await context_.repository_lifecycle->write_repositories(std::move(scopes));
    locks = std::move(taken);
  }

  // Deleting the active version of an announcement or state falls back to
  // the version it replaced.
  std::vector<ReplaceableRollbackPlan> plans;
  for (const auto& e : doomed_events) {
    if (!is_repository_kind(e.kind)) continue;
    auto d = identifier_from_event(e);
    if (!d) continue;
    pn::Filter versions;
    versions.add_kind(e.kind).add_author(e.pubkey).add_tag('d', *d);
    auto found = co_await context_.database->query(std::move(versions));
    if (!found) {
      VESK_LOG_WARN(kTarget, "Failed to read stored versions before deletion", field("error", found.error().display()),
                    field("event_id", e.id.hex()));
      continue;
    }
    if (!is_newest(e, *found)) continue;
    plans.push_back(ReplaceableRollbackPlan{e.kind, std::to_string(e.kind) + ":" + e.pubkey.hex() + ":" + *d, e.id,
                                            request.created_at});
  }
  std::set<std::string> realign = DeletionPolicy::state_a_tag_identifiers_for_author(request);

  DeletionOutcome outcome;
  ArchivedIds archived;
  if (!doomed.empty()) {
    pn::Filter own;
    own.add_author(request.pubkey).with_until(request.created_at);
    for (const auto& id : doomed) own.add_id(id);
    HoldingMetadata holding;
    holding.deleted_at = request.created_at;
    holding.source = HoldingSource::Nip09;
    std::string reason = "NIP-09 e-tag deletion";
    auto named = co_await policy_.archive_and_delete_filter(std::move(own), std::move(holding), archived,
                                                            std::move(reason));
    outcome += named;
  }
  for (const auto& c : coordinates) {
    std::string text = coordinate_text(c);
    DeletionOutcome step;
    if (c.kind == 30617) {
      std::string identifier = c.identifier;
      step = co_await policy_.delete_announcement_coordinate_and_maybe_state(
          std::move(text), std::move(identifier), request.pubkey, request.created_at, HoldingSource::Nip09, archived);
    } else {
      step = co_await policy_.delete_coordinate_from_main_db(std::move(text), request.pubkey, request.created_at,
                                                             HoldingSource::Nip09, archived);
    }
    outcome += step;
  }
  for (auto& plan : plans) {
    if (plan.kind == 30618)
      if (auto c = DeletionPolicy::parse_coordinate(plan.coordinate)) realign.insert(c->identifier);
    co_await policy_.rollback_deleted_active_replaceable(std::move(plan));
  }
  for (const auto& identifier : realign) {
    std::string one = identifier;
    co_await policy_.realign_identifier_state(std::move(one));
  }

  if (context_.purgatory) {
    // Held events must not come back through a later promotion.
    outcome.purgatory_removed = context_.purgatory->remove_held_if([&](const pn::Event& e) {
      if (e.pubkey != request.pubkey || e.created_at > request.created_at) return false;
      if (std::find(doomed.begin(), doomed.end(), e.id) != doomed.end()) return true;
      auto c = pn::coordinate(e);
      return c && std::find(coordinates.begin(), coordinates.end(), *c) != coordinates.end();
    });
  }
  log_outcome("Processed NIP-09 deletion outcome", request, outcome);
  co_return platform::relay::policy_accept();
}

asio::awaitable<PolicyResult> DeletionService::handle_vanish(const pn::Event& request) {
  if (!vanish_targets_this_relay(request))
    co_return platform::relay::policy_refuse("invalid", "request to vanish does not name this relay");
  if (context_.config.deletion_request_disrespector) {
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored request to vanish without applying it",
                  field("event_id", request.id.hex()));
    co_return platform::relay::policy_accept();
  }

  // The author's repositories are locked while they are archived and go.
  std::vector<LifecycleWriteGuard> locks;
  if (context_.repository_lifecycle) {
    pn::Filter announcements;
    announcements.add_kind(30617).add_author(request.pubkey).with_until(request.created_at);
    auto found = co_await context_.database->query(std::move(announcements));
    if (!found) {
      VESK_LOG_WARN(kTarget, "Failed to read the author's repositories before vanishing",
                    field("error", found.error().display()), field("event_id", request.id.hex()));
      co_return platform::relay::policy_refuse("error", "internal error reading the author's repositories: " +
                                                            found.error().display());
    }
    std::vector<RepositoryScope> scopes;
    for (const auto& e : *found)
      if (auto d = identifier_from_event(e)) scopes.push_back(RepositoryScope{request.pubkey.hex(), *d});
    if (!scopes.empty()) {
      auto taken = co_await context_.repository_lifecycle->write_repositories(std::move(scopes));
      locks = std::move(taken);
    }
  }

  DeletionOutcome outcome;
  ArchivedIds archived;
  HoldingMetadata holding;
  holding.deleted_at = request.created_at;
  holding.source = HoldingSource::Nip62;
  pn::Filter own;
  own.add_author(request.pubkey).with_until(request.created_at);
  std::string reason = "NIP-62 vanish remaining author-event deletion";
  HoldingMetadata own_holding = holding;
  auto step = co_await policy_.archive_and_delete_filter(std::move(own), std::move(own_holding), archived,
                                                         std::move(reason));
  outcome += step;
  // Gift wraps addressed to the author go with them.
  pn::Filter wraps;
  wraps.add_kind(pn::kinds::kGiftWrap).add_tag('p', request.pubkey.hex()).with_until(request.created_at);
  reason = "NIP-62 vanish remaining author-event deletion";
  step = co_await policy_.archive_and_delete_filter(std::move(wraps), std::move(holding), archived, std::move(reason));
  outcome += step;
  if (context_.purgatory)
    outcome.purgatory_removed = context_.purgatory->remove_held_if([&](const pn::Event& e) {
      return e.pubkey == request.pubkey && e.created_at <= request.created_at;
    });

  log_outcome("Applied request to vanish", request, outcome);
  co_return platform::relay::policy_accept();
}

asio::awaitable<void> DeletionService::maybe_apply_runtime_delist_deletion(const pn::Event&) { co_return; }

asio::awaitable<bool> DeletionService::maybe_recover_deleted_repository_for_scope(const pn::PublicKey&, std::string) {
  // Recovery from holding records and archives is not built yet.
  co_return false;
}

}  // namespace vesk::nostr::lifecycle::deletion
