// Cascade deletion of an announcement: the versions of the coordinate up to
// the cutoff, and the events that were accepted only through them. The
// graph around the coordinate is loaded breadth first; when it outgrows
// its bounds or cannot be loaded, only the coordinate goes.
#include <deque>

#include "platform/base/log.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;
using cascade::CascadeExpansionError;
using cascade::CascadeGraph;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::cascade";
constexpr std::size_t kBatch = 100;

using Events = std::vector<pn::Event>;
using Loaded = std::expected<Events, std::string>;

// `seen` is shared across calls, so an event found under both `a` and `A` is kept once, at its
// first position.
void merge_unique(Events& into, Events more, std::unordered_set<pn::EventId>& seen) {
  for (auto& e : more)
    if (seen.insert(e.id).second) into.push_back(std::move(e));
}

// The events whose tag of one of `letters` names one of `values`.
asio::awaitable<Loaded> query_tag_variants(corvex::Corvex& db, std::string_view letters,
                                           std::vector<std::string> values) {
  Events out;
  std::unordered_set<pn::EventId> seen;
  for (char letter : letters) {
    pn::Filter filter;
    for (const auto& v : values) filter.add_tag(letter, v);
    auto found = co_await db.query(std::move(filter));
    if (!found) {
      std::string joined;
      for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
      co_return std::unexpected("query tag #" + std::string(1, letter) + "=" + joined + " failed: " +
                                found.error().display());
    }
    merge_unique(out, std::move(*found), seen);
  }
  co_return out;
}

asio::awaitable<Loaded> query_incoming_event_refs(corvex::Corvex& db, const std::vector<pn::EventId>& ids) {
  std::vector<std::string> values;
  for (const auto& id : ids) values.push_back(id.hex());
  // A `q` can carry an event id or an address, so this letter is also in the address lookups.
  auto found = co_await query_tag_variants(db, "eEq", std::move(values));
  co_return found;
}

}  // namespace

// Text that is no acceptable address, or whose key is no public key, gives an empty list rather
// than an error: a malformed reference in some event must not abort the expansion. An error here
// means that the database query failed.
asio::awaitable<std::expected<Events, std::string>> DeletionPolicy::query_address_events_until(
    std::string address, std::uint64_t until) const {
  auto parsed = cascade::parse_accepted_address_ref(address);
  if (!parsed) co_return Events{};
  auto key = pn::PublicKey::from_hex(parsed->key_hex);
  if (!key) co_return Events{};
  pn::Filter filter;
  filter.add_kind(parsed->kind).add_author(*key).with_until(until);
  // A replaceable address has no identifier, so kind and author alone select its events.
  if (parsed->identifier) filter.add_tag('d', *parsed->identifier);
  auto found = co_await context_.database->query(std::move(filter));
  if (!found) co_return std::unexpected("query address " + address + " failed: " + found.error().display());
  co_return std::move(*found);
}

// Works with two lists. `pending` holds loaded events not yet in the graph; `queue` holds ids of
// graph nodes whose referencing events have not been looked up. Draining `pending` adds nodes and
// loads what they name, then one batch from `queue` loads what names them, which refills
// `pending`. The graph is complete when both are empty; any failed query or exceeded cap discards
// it, since a partial graph could miss the reference that keeps an event.
asio::awaitable<std::expected<CascadeGraph, CascadeExpansionError>> DeletionPolicy::expand_cascade_graph_from_db(
    Events versions, std::string coordinate) const {
  using Error = CascadeExpansionError;
  auto query_error = [](std::string message) { return std::unexpected(Error{Error::Kind::Query, std::move(message), 0}); };
  CascadeGraph graph;
  std::deque<pn::EventId> queue;
  std::deque<pn::Event> pending(std::make_move_iterator(versions.begin()), std::make_move_iterator(versions.end()));
  {
    // The coordinate is looked up on its own, because the starting events need not include one
    // with that address: the pull request check starts from the pull request alone.
    std::vector<std::string> seed{coordinate};
    auto referencing = co_await query_tag_variants(*context_.database, "aAq", std::move(seed));
    if (!referencing) co_return query_error(std::move(referencing).error());
    pending.insert(pending.end(), std::make_move_iterator(referencing->begin()),
                   std::make_move_iterator(referencing->end()));
  }
  // References point both ways; what a node names is loaded whatever its
  // age, so that a newer version of another repository keeps what it
  // anchors.
  constexpr std::uint64_t kAnyTime = std::numeric_limits<std::int64_t>::max();

  while (!pending.empty() || !queue.empty()) {
    while (!pending.empty()) {
      pn::Event event = std::move(pending.front());
      pending.pop_front();
      // References can form cycles and several queries can return the same event; skipping known
      // ids is what lets the loop end.
      if (graph.events.contains(event.id)) continue;
      graph.add_event(event);
      // Tested after the insert, so a graph of exactly max_nodes passes and the next node fails.
      // With the default of 50,000 that is node 50,001.
      if (graph.events.size() > limits_.max_nodes)
        co_return std::unexpected(Error{Error::Kind::NodeCapExceeded, {}, limits_.max_nodes});
      if (graph.edge_count() > limits_.max_edges)
        co_return std::unexpected(Error{Error::Kind::EdgeCapExceeded, {}, limits_.max_edges});
      // Queued before the recursion test, so events that reference this one are still looked up
      // even when its own references are not followed.
      queue.push_back(event.id);
      if (cascade::should_not_recurse_through(event)) continue;
      pn::Filter by_id;
      std::vector<std::string> addresses;
      for (const auto& key : graph.outgoing_refs.at(event.id)) {
        // Ids already in the graph need no load. Addresses are queried regardless, since knowing
        // one version does not show that the others are loaded.
        if (key.is_address) addresses.push_back(key.address);
        else if (!graph.events.contains(key.id)) by_id.add_id(key.id);
      }
      // Without an added id the filter would have no condition and match everything, so the query
      // is left out.
      if (by_id.ids) {
        auto loaded = co_await context_.database->query(std::move(by_id));
        if (!loaded) co_return query_error("query ids failed: " + loaded.error().display());
        for (auto& e : *loaded) pending.push_back(std::move(e));
      }
      for (auto& address : addresses) {
        auto loaded = co_await query_address_events_until(std::move(address), kAnyTime);
        if (!loaded) co_return query_error(std::move(loaded).error());
        for (auto& e : *loaded) pending.push_back(std::move(e));
      }
    }
    // `pending` may have held only known events, which add nothing to the queue.
    if (queue.empty()) break;
    std::vector<pn::EventId> batch;
    while (!queue.empty() && batch.size() < kBatch) {
      batch.push_back(queue.front());
      queue.pop_front();
    }
    // One query per letter covers the whole batch. The addresses below are asked for one at a
    // time, so a full batch of 100 costs 3 queries for ids and up to 300 for addresses.
    auto incoming = co_await query_incoming_event_refs(*context_.database, batch);
    if (!incoming) co_return query_error(std::move(incoming).error());
    for (auto& e : *incoming) pending.push_back(std::move(e));
    for (const auto& id : batch) {
      // A node can be named by address without its id appearing anywhere, so both lookups are
      // needed to find all that references it.
      auto address = cascade::event_address(graph.events.at(id));
      if (!address) continue;
      std::vector<std::string> named{*address};
      auto referencing = co_await query_tag_variants(*context_.database, "aAq", std::move(named));
      if (!referencing) co_return query_error(std::move(referencing).error());
      for (auto& e : *referencing) pending.push_back(std::move(e));
    }
  }
  co_return graph;
}

// Archives the repository, then removes the orphans under one holding record. No value means that
// nothing was deleted because the archive failed, which callers must tell apart from an outcome
// with zero counts. `orphans` must not be empty, as its ids are the only condition in the filter.
asio::awaitable<std::optional<DeletionOutcome>> DeletionPolicy::delete_cascade_orphans(
    const std::string& coordinate, const std::string& identifier, pn::PublicKey author, std::uint64_t cutoff,
    HoldingSource source, const cascade::IdSet& orphans, ArchivedIds& archived) {
  VESK_LOG_DEBUG(kTarget, "Cascade deletion: hard-deleting orphaned events", field("count", orphans.size()));
  HoldingMetadata holding;
  holding.coordinate = coordinate;
  holding.identifier = identifier;
  holding.owner_pubkey = author.hex();
  holding.deleted_at = cutoff;
  holding.source = source;
  const std::string npub = owner_directory_component(author);
  // Copies are handed over because `npub` and `identifier` are needed again for the existence
  // check if archiving fails.
  std::string archive_owner = npub;
  std::string archive_identifier = identifier;
  auto made = co_await ensure_repo_archive(std::move(archive_owner), std::move(archive_identifier), cutoff);
  // The announcement stays when its repository cannot be archived, and
  // so does everything it anchors: nothing of it goes half-way.
  if (!made && repo_exists_for_owner_and_identifier(npub, identifier)) {
    VESK_LOG_WARN(kTarget, "Skipping announcement deletion because git archival failed (fail-safe preservation)",
                  field("author", author.hex()), field("identifier", identifier), field("op", "cascade deletion"));
    co_return std::nullopt;
  }
  // May be empty: with no repository on disk there is nothing to archive, and the deletion goes
  // on.
  holding.archive = std::move(made);
  pn::Filter by_id;
  for (const auto& id : orphans) by_id.add_id(id);
  std::string reason = "cascade orphan deletion";
  auto step = co_await archive_and_delete_filter(std::move(by_id), std::move(holding), archived, std::move(reason));
  co_return step;
}

// True only when every check succeeded and found no anchor. A missing scope, an invalid owner key,
// a failed query or a failed expansion all answer false, so doubt keeps the pull request.
asio::awaitable<bool> DeletionPolicy::pull_request_unanchored(const pn::Event& pr) const {
  auto scope = pr_event_primary_announcement_scope(pr);
  if (!scope || !pn::PublicKey::from_hex(scope->owner_hex)) co_return false;
  // Any stored announcement it names keeps it, however the tag spells it.
  for (const auto& value : a_tag_coordinates(pr)) {
    auto named = parse_coordinate(value);
    // Tags that do not parse or name another kind cannot anchor it here; they are passed over, not
    // treated as doubt.
    if (!named || named->kind != 30617) continue;
    pn::Filter filter;
    filter.add_kind(30617).add_author(named->author).add_tag('d', named->identifier).with_limit(1);
    auto found = co_await context_.database->query(std::move(filter));
    // A failed query and a found announcement end the same way. One hit is enough, hence the limit
    // of 1.
    if (!found || !found->empty()) co_return false;
  }
  // The pull request with what references its repository, as the cascade
  // of that repository's announcement would load it; no version is being
  // deleted: those that were are gone already.
  std::string seed = scope->coordinate;
  Events start{pr};
  auto graph = co_await expand_cascade_graph_from_db(std::move(start), std::move(seed));
  // Unsure counts as anchored, as where the cascade falls back.
  if (!graph) co_return false;
  const cascade::IdSet none;
  const auto retained = cascade::compute_retained_events(*graph, none, service_address_);
  co_return !retained.contains(pr.id);
}

// The holding record and the archive go under the owner of the repository the pull request names,
// not under the author of the pull request. True means that at least one event was counted as
// deleted from the main database; a skipped archive gives false.
asio::awaitable<bool> DeletionPolicy::cascade_delete_unanchored_pull_request(const pn::Event& pr,
                                                                            std::uint64_t cutoff, HoldingSource source,
                                                                            ArchivedIds& archived) {
  if (!co_await pull_request_unanchored(pr)) co_return false;
  auto scope = pr_event_primary_announcement_scope(pr);
  if (!scope) co_return false;
  auto owner = pn::PublicKey::from_hex(scope->owner_hex);
  if (!owner) co_return false;
  cascade::IdSet orphans;
  orphans.insert(pr.id);
  auto deleted =
      co_await delete_cascade_orphans(scope->coordinate, scope->identifier, *owner, cutoff, source, orphans, archived);
  co_return deleted && deleted->main_db_deleted > 0;
}

// Loads the versions, expands the graph, splits it into retained and orphaned events, then deletes
// orphans before the coordinate. If the graph fails or there are too many orphans, only the
// coordinate deletion runs. That deletion comes last so that a failed archive can still leave the
// announcement and its dependants together.
asio::awaitable<DeletionOutcome> DeletionPolicy::cascade_delete_announcement(std::string coordinate,
                                                                             pn::PublicKey author,
                                                                             std::uint64_t cutoff,
                                                                             HoldingSource source,
                                                                             ArchivedIds& archived) {
  const auto first = coordinate.find(':');
  const auto second = first == std::string::npos ? first : coordinate.find(':', first + 1);
  if (second == std::string::npos) co_return DeletionOutcome{};
  // Cuts at the second colon only: 30617:KEY:a:b gives a:b, as in the address parser.
  const std::string identifier = coordinate.substr(second + 1);

  auto versions = co_await query_address_events_until(coordinate, cutoff);
  // Without the list of versions nothing can be judged, so this path counts one failure and
  // deletes nothing, not even the coordinate.
  if (!versions) {
    VESK_LOG_WARN(kTarget, "Cascade deletion: failed to verify announcement versions under deletion cutoff",
                  field("error", versions.error()), field("announcement", coordinate));
    DeletionOutcome failed;
    failed.failures = 1;
    co_return failed;
  }
  if (versions->empty()) {
    VESK_LOG_DEBUG(kTarget, "Cascade deletion skipped: no announcement version is deletable under NIP-09 cutoff",
                   field("announcement", coordinate), field("deletion_created_at", cutoff));
    co_return DeletionOutcome{};
  }
  // Collected before the versions are moved into the expansion. Without these ids the old
  // announcements would act as seeds and retain everything around them.
  cascade::IdSet deleted_versions;
  for (const auto& v : *versions) deleted_versions.insert(v.id);

  std::string seed = coordinate;
  auto graph = co_await expand_cascade_graph_from_db(std::move(*versions), std::move(seed));
  if (!graph) {
    VESK_LOG_WARN(kTarget, "Cascade deletion: graph expansion failed; falling back to simple coordinate deletion",
                  field("error", graph.error().display()));
    std::string c = coordinate;
    std::string d = identifier;
    auto outcome = co_await delete_announcement_coordinate_and_maybe_state(std::move(c), std::move(d), author, cutoff,
                                                                            source, archived);
    co_return outcome;
  }
  // A version newer than the cutoff is not among the deleted ones. If the expansion loads it, it
  // seeds the retained set and keeps what names the shared address.
  const auto retained = cascade::compute_retained_events(*graph, deleted_versions, service_address_);
  const auto orphans = cascade::compute_deletable_events(*graph, retained, deleted_versions);
  VESK_LOG_INFO(kTarget, "Announcement cascade deletion: acceptance reachability complete",
                field("announcement", coordinate), field("component_nodes", graph->events.size()),
                field("component_edges", graph->edge_count()), field("kept", retained.size()),
                field("deleted", orphans.size()));
  // Exactly max_orphans still goes through; with the default of 20,000, the fallback starts at
  // 20,001. The orphans then stay stored and only the coordinate is deleted.
  if (orphans.size() > limits_.max_orphans) {
    VESK_LOG_WARN(kTarget, "Cascade deletion orphan set exceeds limit; deleting announcement coordinate only",
                  field("announcement", coordinate), field("orphan_deletes", orphans.size()),
                  field("max", limits_.max_orphans));
    std::string c = coordinate;
    std::string d = identifier;
    auto outcome = co_await delete_announcement_coordinate_and_maybe_state(std::move(c), std::move(d), author, cutoff,
                                                                            source, archived);
    co_return outcome;
  }

  DeletionOutcome outcome;
  if (!orphans.empty()) {
    auto deleted = co_await delete_cascade_orphans(coordinate, identifier, author, cutoff, source, orphans, archived);
    // Returning here leaves the announcement in place. Going on would delete it while the
    // repository has no archive and its orphans are still stored.
    if (!deleted) {
      outcome.skipped = 1;
      co_return outcome;
    }
    outcome += *deleted;
  }
  std::string c = coordinate;
  std::string d = identifier;
  // Also runs when there were no orphans, and its counts are added to those of the orphan
  // deletion.
  auto last = co_await delete_announcement_coordinate_and_maybe_state(std::move(c), std::move(d), author, cutoff,
                                                                      source, archived);
  outcome += last;
  co_return outcome;
}

}  // namespace vesk::nostr::lifecycle::deletion
