// Processing of one deletion request (kind 5): validation, the request's
// lifecycle in the tombstone store, then either a read-only evaluation
// (disrespector mode) or its application: held targets, stored targets and
// coordinates through the fail-safe path (an own announcement with the
// events only it anchored), rollback of deleted active versions and
// realignment of the refs of the repositories whose state changed.
//
// Lock order: the tombstone lifecycle lock only around reading and
// recording the lifecycle; then the write locks of all the request's
// repositories at once. The lifecycle lock is never awaited while a
// repository lock is held.
#include <algorithm>
#include <map>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/kinds.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;
using platform::relay::PolicyResult;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::policy";
constexpr std::size_t kMaxDeletionTargets = 2048;

bool is_repository_kind(pn::Kind kind) { return kind == 30617 || kind == 30618; }

PolicyResult refuse_error(std::string message) { return platform::relay::policy_refuse("error", std::move(message)); }

// The newest of a coordinate's versions: greater created_at, then the
// smaller id.
bool is_newest(const pn::Event& candidate, const std::vector<pn::Event>& versions) {
  for (const auto& v : versions)
    if (v.created_at > candidate.created_at || (v.created_at == candidate.created_at && v.id < candidate.id))
      return false;
  return true;
}

}  // namespace

std::vector<pn::EventId> DeletionPolicy::e_tag_ids(const pn::Event& request) {
  std::vector<pn::EventId> out;
  for (const auto& tag : request.tags) {
    if (tag.size() < 2 || tag[0] != "e" || tag[1].size() != 64) continue;
    if (auto id = pn::EventId::from_hex(tag[1])) out.push_back(*id);
  }
  return out;
}

asio::awaitable<std::optional<PolicyResult>> DeletionPolicy::mark_request_used(const pn::Event& request) const {
  auto marked = co_await context_.tombstones->mark_request_used(request.id, unix_now());
  if (!marked) {
    VESK_LOG_ERROR(kTarget, "Failed to mark used NIP-09 deletion request after target processing",
                   field("event_id", request.id.hex()), field("error", marked.error().display()));
    co_return refuse_error("internal error updating deletion lifecycle: " + marked.error().display());
  }
  if (!*marked) co_return refuse_error("internal error updating deletion lifecycle: missing metadata");
  co_return std::nullopt;
}

asio::awaitable<std::optional<PolicyResult>> DeletionPolicy::record_request_lifecycle(
    const pn::Event& request, RequestClassification classification, std::string_view log_name,
    std::string_view noun) const {
  const std::string id = request.id.hex();
  const std::string label(log_name);
  const std::string what(noun);
  if (!context_.tombstones) co_return refuse_error("internal error recording " + what + " lifecycle: no tombstone store");
  auto guard = co_await context_.tombstones->lock_lifecycle();
  auto lifecycle = co_await context_.tombstones->lifecycle_for_request_result(request.id);
  if (!lifecycle) {
    VESK_LOG_ERROR(kTarget, "Failed to read " + label + " lifecycle", field("event_id", id),
                   field("error", lifecycle.error().display()));
    co_return refuse_error("internal error reading " + what + " lifecycle: " + lifecycle.error().display());
  }
  if (*lifecycle) {
    auto deadline = served_deadline(context_.config, **lifecycle);
    if (!deadline) {
      VESK_LOG_ERROR(kTarget, "Failed to evaluate " + label + " lifecycle retention", field("event_id", id),
                     field("error", deadline.error().display()));
      co_return refuse_error("internal error evaluating " + what + " lifecycle retention: " +
                             deadline.error().display());
    }
    if (unix_now() >= *deadline)
      co_return platform::relay::policy_duplicate(
          "deletion request is no longer served; it will be re-served when used to reject an in-scope event");
  }
  auto recorded = co_await context_.tombstones->record_request_locked(request, unix_now(), classification);
  if (!recorded) {
    VESK_LOG_ERROR(kTarget, "Failed to record " + label + " lifecycle", field("event_id", id),
                   field("error", recorded.error().display()));
    co_return refuse_error("internal error recording " + what + " lifecycle: " + recorded.error().display());
  }
  co_return std::nullopt;
}

asio::awaitable<PolicyResult> DeletionPolicy::handle(pn::Event request) {
  // Validation.
  std::size_t target_tags = 0;
  for (const auto& tag : request.tags)
    if (tag.size() >= 2 && (tag[0] == "e" || tag[0] == "a")) ++target_tags;
  if (target_tags > kMaxDeletionTargets) {
    VESK_LOG_WARN(kTarget, "Rejected NIP-09 deletion with too many targets", field("event_id", request.id.hex()),
                  field("target_tag_count", target_tags), field("max", kMaxDeletionTargets));
    co_return platform::relay::policy_refuse("invalid", "too many deletion targets");
  }
  const auto ids = e_tag_ids(request);
  std::map<pn::EventId, pn::Event> targets;  // the stored `e` targets, all the author's
  for (const auto& id : ids) {
    auto stored = co_await context_.database->event_by_id(id);
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Database lookup failed during deletion validation",
                    field("error", stored.error().display()));
      co_return refuse_error("internal error: " + stored.error().display());
    }
    if (!*stored) continue;
    if ((*stored)->pubkey != request.pubkey) {
      VESK_LOG_WARN(kTarget, "Rejected invalid NIP-09 deletion: target authored by another pubkey",
                    field("deleter", request.pubkey.hex()), field("target_author", (*stored)->pubkey.hex()),
                    field("target_id", id.hex()));
      co_return platform::relay::policy_refuse("invalid", "cannot delete event authored by another pubkey");
    }
    targets.emplace(id, std::move(**stored));
  }
  // The lifecycle, read and recorded under the lifecycle lock.
  const bool disrespector = context_.config.deletion_request_disrespector;
  const auto classification =
      disrespector ? RequestClassification::Disrespector : RequestClassification::LocallyActionable;
  // Looked, not recorded yet: what the tests race an event against.
  co_await test_seams::pause_point_async("deletion_looked");
  // Being applied from before its record to the end of its removals: a
  // road that judges an event meanwhile looks at it again once it is saved.
  auto applying = context_.tombstones ? std::optional(context_.tombstones->applying()) : std::nullopt;
  auto unrecorded = co_await record_request_lifecycle(request, classification, "NIP-09 deletion", "deletion");
  if (unrecorded) co_return std::move(*unrecorded);

  // Disrespector mode: evaluated, never applied.
  if (disrespector) {
    bool would_delete = !targets.empty();
    if (!would_delete) {
      for (const auto& value : a_tag_coordinates(request)) {
        auto c = parse_coordinate(value);
        if (!c || c->author != request.pubkey) continue;
        pn::Filter versions;
        versions.add_kind(c->kind).add_author(request.pubkey).with_until(request.created_at);
        if (pn::is_addressable(c->kind)) versions.add_tag('d', c->identifier);
        auto found = co_await context_.database->query(std::move(versions));
        if (!found) {
          VESK_LOG_ERROR(kTarget, "Failed to evaluate disrespector NIP-09 request", field("event_id", request.id.hex()),
                         field("error", found.error().display()));
          co_return refuse_error("internal error evaluating deletion request: " + found.error().display());
        }
        if (!found->empty()) {
          would_delete = true;
          break;
        }
      }
    }
    if (!would_delete) would_delete = purgatory_target_would_be_removed(request);
    if (would_delete) {
      auto refused = co_await mark_request_used(request);
      if (refused) co_return std::move(*refused);
    }
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored and read-only evaluated NIP-09 deletion request",
                  field("event_id", request.id.hex()), field("author", request.pubkey.hex()),
                  field("would_delete", would_delete));
    co_return platform::relay::policy_accept();
  }

  // Recorded, nothing removed yet: what the tests race an event against.
  co_await test_seams::pause_point_async("deletion_recorded");
  // A promoted save that looked at the requests before this record has
  // committed before anything below reads the store; one that looks later
  // waits for this application (unless it steps aside to wait for the
  // promotions itself).
  auto application = co_await context_.tombstones->enter_application();
  // A target saved after the look above (it passed the gate before this
  // record, and read the recorded count before it moved) is in the store by
  // now. Its id goes with the others below; what its kind needs besides (a
  // repository event's lock, the rollback to its earlier version) comes from
  // `targets`, so it is looked up again.
  co_await add_stored_targets(request, targets);
  co_return co_await apply_recorded(std::move(request), std::move(targets), true, &application);
}

asio::awaitable<void> DeletionPolicy::add_stored_targets(const pn::Event& request,
                                                         std::map<pn::EventId, pn::Event>& targets) const {
  for (const auto& id : e_tag_ids(request)) {
    if (targets.contains(id)) continue;
    auto stored = co_await context_.database->event_by_id(id);
    // Another author's event is not this request's to take.
    if (stored && *stored && (*stored)->pubkey == request.pubkey) targets.emplace(id, std::move(**stored));
  }
}

asio::awaitable<void> DeletionPolicy::reapply(pn::Event request) {
  auto applying = context_.tombstones ? std::optional(context_.tombstones->applying()) : std::nullopt;
  std::map<pn::EventId, pn::Event> targets;
  co_await add_stored_targets(request, targets);
  (void)co_await apply_recorded(std::move(request), std::move(targets), false);
}

asio::awaitable<std::set<std::string>> DeletionPolicy::coordinate_repositories(const pn::Event& request) const {
  const auto author_hex = request.pubkey.hex();
  std::set<std::string> found, unknown;
  for (const auto& value : a_tag_coordinates(request)) {
    auto c = parse_coordinate(value);
    if (!c || c->author != request.pubkey || !is_repository_kind(c->kind) || found.contains(c->identifier)) continue;
    const auto& locks = context_.repository_lifecycle;
    if (locks && locks->in_use(RepositoryScope{author_hex, c->identifier})) found.insert(c->identifier);
    else unknown.insert(c->identifier);
  }
  if (unknown.empty()) co_return found;
  for (auto it = unknown.begin(); it != unknown.end();) {
    if (context_.purgatory && context_.purgatory->find_announcement(request.pubkey, *it)) {
      found.insert(*it);
      it = unknown.erase(it);
    } else {
      ++it;
    }
  }
  const std::string owner = owner_directory_component(request.pubkey);
  auto on_disk = [this, owner, names = unknown] {
    std::set<std::string> there;
    for (const auto& identifier : names) {
      auto path = repo_path_for_owner_and_identifier(owner, identifier);
      std::error_code ec;
      if (path && std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) there.insert(identifier);
    }
    return there;
  };
  for (auto& identifier : co_await platform::async::run_blocking(std::move(on_disk))) {
    unknown.erase(identifier);
    found.insert(std::move(identifier));
  }
  if (unknown.empty()) co_return found;
  pn::Filter stored;
  stored.add_kind(30617).add_kind(30618).add_author(request.pubkey);
  for (const auto& identifier : unknown) stored.add_tag('d', identifier);
  auto versions = co_await context_.database->query(std::move(stored));
  // Unsure counts as something there.
  if (!versions) {
    found.merge(unknown);
    co_return found;
  }
  for (const auto& version : *versions)
    if (auto d = identifier_from_event(version); d && unknown.contains(*d)) found.insert(*d);
  co_return found;
}

std::set<std::string> DeletionPolicy::identifiers_read_beside_promotions(
    const pn::Event& request, const std::map<pn::EventId, pn::Event>& targets, const HeldTargets& held) const {
  std::set<std::string> read = state_a_tag_identifiers_for_author(request);
  for (const auto& [identifier, states] : held.states) read.insert(identifier);
  for (const auto& [id, event] : targets)
    if (is_repository_kind(event.kind))
      if (auto d = identifier_from_event(event)) read.insert(*d);
  if (!context_.purgatory) return read;
  std::erase_if(read, [&](const std::string& identifier) {
    auto taken = held.states.find(identifier);
    if (taken == held.states.end()) return false;
    for (const auto& state : context_.purgatory->state_events(identifier))
      if (std::none_of(taken->second.begin(), taken->second.end(),
                       [&](const pn::Event& e) { return e.id == state.id; }))
        return false;
    return true;
  });
  return read;
}

asio::awaitable<PolicyResult> DeletionPolicy::apply_recorded(pn::Event request,
                                                             std::map<pn::EventId, pn::Event> targets,
                                                             bool after_promotions,
                                                             Tombstones::Application* application) {
  const auto ids = e_tag_ids(request);
  const auto author_hex = request.pubkey.hex();
  // A coordinate of the author's that names no repository takes no lock
  // and is passed over below: there is nothing of it to delete.
  const std::set<std::string> repositories = co_await coordinate_repositories(request);
  std::vector<RepositoryScope> scopes;
  for (const auto& identifier : repositories) scopes.push_back(RepositoryScope{author_hex, identifier});
  for (const auto& [id, event] : targets)
    if (auto d = identifier_from_event(event)) scopes.push_back(RepositoryScope{author_hex, *d});
  std::set<std::string> locked;
  for (const auto& scope : scopes) locked.insert(scope.identifier);
  // And the repositories a push that a held target authorised may be
  // moving: the removal waits for its ref update.
  auto held = co_await held_targets(request);
  scopes.insert(scopes.end(), held.scopes.begin(), held.scopes.end());
  RequestLocks locks;
  if (context_.repository_lifecycle && !scopes.empty()) {
    std::set<std::string> read, cascaded;
    if (after_promotions) {
      read = identifiers_read_beside_promotions(request, targets, held);
      for (auto& identifier : a_tag_identifiers_for_author(request, 30617))
        if (repositories.contains(identifier)) cascaded.insert(std::move(identifier));
    }
    locks = co_await write_after_promotions(std::move(scopes), std::move(read), std::move(cascaded), application);
  }

  std::vector<ReplaceableRollbackPlan> plans;
  for (const auto& [id, event] : targets) {
    if (!is_repository_kind(event.kind)) continue;
    auto d = identifier_from_event(event);
    if (!d) continue;
    pn::Filter versions;
    versions.add_kind(event.kind).add_author(event.pubkey).add_tag('d', *d);
    auto found = co_await context_.database->query(std::move(versions));
    if (!found) {
      VESK_LOG_WARN(kTarget, "Failed to read stored versions before deletion", field("error", found.error().display()),
                    field("event_id", event.id.hex()));
      continue;
    }
    if (!is_newest(event, *found)) continue;
    plans.push_back(ReplaceableRollbackPlan{event.kind, std::to_string(event.kind) + ":" + author_hex + ":" + *d,
                                            event.id, static_cast<std::uint64_t>(request.created_at)});
  }
  std::set<std::string> realign = state_a_tag_identifiers_for_author(request);
  for (const auto& [identifier, states] : held.states) realign.insert(identifier);
  // The identifiers of the author's repositories whose state this request
  // deleted: only those may lose their repository for want of a state.
  std::set<std::string> state_changed;

  pn::Event for_purgatory = request;
  auto outcome = co_await remove_purgatory_targets(std::move(for_purgatory));
  for (auto& pr : held.pull_requests) co_await delete_pr_event_git_refs(std::move(pr));

  ArchivedIds archived;
  LiveRepoScopes deferred;
  // A request never deletes an earlier request: what that one deleted
  // could come back.
  pn::Filter named;
  for (const auto& id : ids)
    if (auto t = targets.find(id); t == targets.end() || !pn::is_request_kind(t->second.kind)) named.add_id(id);
  if (named.ids) {
    named.add_author(request.pubkey);
    HoldingMetadata holding;
    holding.deleted_at = request.created_at;
    holding.source = HoldingSource::Nip09;
    std::string reason = "NIP-09 e-tag deletion";
    // The repository of a deleted newest announcement stays until its
    // earlier version had its chance to be restored.
    auto step = co_await archive_and_delete_filter(std::move(named), std::move(holding), archived, std::move(reason),
                                                   &deferred);
    outcome += step;
    for (const auto& [id, event] : targets)
      if (event.kind == 30618)
        if (auto d = identifier_from_event(event)) state_changed.insert(*d);
  }
  for (const auto& value : a_tag_coordinates(request)) {
    if (auto c = parse_coordinate(value);
        c && c->author == request.pubkey && is_repository_kind(c->kind) && !locked.contains(c->identifier))
      continue;
    DeletionOutcome step;
    std::string coordinate = value;
    if (is_announcement_coordinate_for_author(value, request.pubkey)) {
      step = co_await cascade_delete_announcement(std::move(coordinate), request.pubkey, request.created_at,
                                                  HoldingSource::Nip09, archived);
    } else {
      step = co_await delete_coordinate_from_main_db(std::move(coordinate), request.pubkey, request.created_at,
                                                     HoldingSource::Nip09, archived);
      if (auto c = parse_coordinate(value); c && c->kind == 30618 && step.main_db_deleted > 0)
        state_changed.insert(c->identifier);
    }
    outcome += step;
  }

  for (auto& plan : plans) {
    if (plan.kind == 30618)
      if (auto c = parse_coordinate(plan.coordinate)) realign.insert(c->identifier);
    co_await rollback_deleted_active_replaceable(std::move(plan));
  }
  for (const auto& [owner, identifier] : deferred) {
    std::string d = identifier;
    std::string op = "NIP-09 e-tag deletion";
    co_await remove_live_repo_if_announcement_scope_unserved(owner, std::move(d), std::move(op));
  }
  const std::set<std::string> own{author_hex};
  const std::set<std::string> none;
  for (const auto& identifier : realign) {
    std::string one = identifier;
    std::vector<pn::Event> removed;
    if (auto it = held.states.find(identifier); it != held.states.end()) removed = it->second;
    co_await realign_identifier_state(std::move(one), state_changed.contains(identifier) ? own : none,
                                      static_cast<std::uint64_t>(request.created_at), removed);
  }

  // The repositories are released before the lifecycle lock is awaited,
  // and the promotions and pushes waiting for this request go on.
  locks = RequestLocks();
  if (outcome.main_db_deleted != 0 || outcome.purgatory_removed != 0) {
    auto refused = co_await mark_request_used(request);
    if (refused) co_return std::move(*refused);
  }
  VESK_LOG_INFO(kTarget, "Processed NIP-09 deletion outcome", field("event_id", request.id.hex()),
                field("main_db_deleted", outcome.main_db_deleted), field("purgatory_removed", outcome.purgatory_removed),
                field("skipped", outcome.skipped), field("failures", outcome.failures));
  co_return platform::relay::policy_accept();
}

}  // namespace vesk::nostr::lifecycle::deletion
