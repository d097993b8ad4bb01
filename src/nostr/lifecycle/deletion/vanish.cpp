// Requests to vanish (kind 62). One that names this relay is recorded with
// its lifecycle before anything is deleted, so that a crash afterwards
// still leaves a stored request that refuses the author's later copies;
// then the author's repositories, stored events and held events go through
// the fail-safe delete path. One naming other relays only is recorded and
// stored, and changes nothing here.
//
// Lock order: the tombstone lifecycle lock only around reading and
// recording the lifecycle; then the write locks of all the author's
// repositories at once, for the stored-data deletion; purgatory needs only
// its own shards; marking the request used takes the lifecycle lock again.
//
// What a request covers ends at its creation time: a copy replayed long
// after the author came back must not remove what they published since.
#include <algorithm>
#include <set>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/nip62.hpp"
#include "src/config/text.hpp"
#include "src/git/repository_folder.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;
using platform::relay::PolicyResult;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::vanish";
constexpr pn::Kind kAnnouncementKind = 30617;

PolicyResult refuse_error(std::string message) { return platform::relay::policy_refuse("error", std::move(message)); }

// The author's events created up to the request.
pn::Filter authored_until(const pn::Event& request) {
  pn::Filter filter;
  filter.add_author(request.pubkey).with_until(request.created_at);
  return filter;
}

// The gift wraps addressed to the author up to the request.
pn::Filter gift_wraps_until(const pn::Event& request) {
  pn::Filter filter;
  filter.add_kind(pn::kinds::kGiftWrap).add_tag('p', request.pubkey.hex()).with_until(request.created_at);
  return filter;
}

// "30617:<author hex>:<identifier>" of the author's held announcements.
std::vector<std::string> held_identifiers_of(const policy::HeldEvents& held, const std::string& author_hex) {
  const std::string prefix = std::to_string(kAnnouncementKind) + ":" + author_hex + ":";
  std::vector<std::string> out;
  for (const auto& coordinate : held.announcement_coordinates())
    if (coordinate.starts_with(prefix)) out.push_back(coordinate.substr(prefix.size()));
  return out;
}

}  // namespace

std::vector<pn::RelayUrl> DeletionService::relay_url_candidates(std::string_view domain) {
  domain = config::text::trim(domain);
  while (!domain.empty() && domain.back() == '/') domain.remove_suffix(1);
  std::vector<pn::RelayUrl> out;
  if (domain.empty()) return out;
  std::vector<std::string> texts;
  if (domain.find("://") != std::string_view::npos) {
    texts.emplace_back(domain);
  } else {
    texts.push_back("wss://" + std::string(domain));
    texts.push_back("ws://" + std::string(domain));
  }
  for (const auto& text : texts) {
    auto url = pn::RelayUrl::parse(text);
    if (!url) {
      VESK_LOG_WARN(kTarget, "Unable to derive NIP-62 relay URL candidate from configured domain",
                    field("domain", std::string(domain)), field("candidate", text),
                    field("error", url.error().display()));
      continue;
    }
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(std::move(*url));
  }
  return out;
}

bool DeletionService::vanish_targets_this_relay(const pn::Event& request) const {
  // Without a usable relay URL, only a request to every relay names this
  // one.
  if (relay_urls_.empty()) return pn::is_vanish_request_for(request, std::nullopt);
  for (const auto& url : relay_urls_)
    if (pn::is_vanish_request_for(request, url)) return true;
  return false;
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::mark_vanish_request_used(const pn::Event& request) const {
  auto marked = co_await context_.tombstones->mark_request_used(request.id, unix_now());
  if (!marked) {
    VESK_LOG_ERROR(kTarget, "Failed to mark used NIP-62 vanish request", field("event_id", request.id.hex()),
                   field("error", marked.error().display()));
    co_return refuse_error("internal error updating vanish lifecycle: " + marked.error().display());
  }
  if (!*marked) co_return refuse_error("internal error updating vanish lifecycle: missing metadata");
  co_return std::nullopt;
}

asio::awaitable<DeletionOutcome> DeletionService::evict_author_from_purgatory(pn::PublicKey author,
                                                                              pn::Timestamp cutoff) {
  DeletionOutcome outcome;
  const auto& held = context_.purgatory;
  if (!held) co_return outcome;
  ArchivedIds removed;
  auto count = [&](const pn::EventId& id) {
    if (removed.insert(id).second) {
      DeletionOutcome one;
      one.purgatory_removed = 1;
      outcome += one;
    }
  };

  for (const auto& identifier : held_identifiers_of(*held, author.hex())) {
    auto entry = held->find_announcement(author, identifier);
    if (!entry || entry->event.created_at > cutoff) continue;
    // A stored announcement created after the request still serves the
    // repository the held one names.
    const bool served = co_await policy_.stored_announcement_serves(author, identifier);
    if (!served) {
      auto job = [root = context_.git_root(), path = entry->view_path] {
        return git::remove_repository_folder(root, path);
      };
      auto removed = co_await platform::async::run_blocking(std::move(job));
      if (!removed) {
        VESK_LOG_WARN(kTarget, "Failed to delete bare repository during vanish processing",
                      field("path", entry->view_path.string()), field("error", removed.error().display()));
        DeletionOutcome one;
        one.failures = 1;
        outcome += one;
      }
    }
    if (auto again = held->find_announcement(author, identifier)) count(again->event.id);
    held->remove_announcement(author, identifier);
  }

  // The held state events and pull requests of the author: no promotion
  // may publish them later.
  auto covered = [&](const pn::Event& e) {
    if (e.pubkey != author || e.created_at > cutoff) return false;
    count(e.id);
    return true;
  };
  held->remove_held_if(covered);
  co_return outcome;
}

asio::awaitable<platform::Result<bool>> DeletionPolicy::would_nip62_vanish_stored_data(pn::Event request) const {
  std::vector<pn::Filter> filters{authored_until(request), gift_wraps_until(request)};
  for (auto& filter : filters) {
    // Two suffice to find one that is not the request.
    filter.with_limit(2);
    auto found = co_await context_.database->query(std::move(filter));
    if (!found) co_return platform::fail(found.error().display());
    for (const auto& e : *found)
      if (e.id != request.id) co_return true;
  }
  const auto& held = context_.purgatory;
  if (!held) co_return false;
  for (const auto& identifier : held_identifiers_of(*held, request.pubkey.hex())) {
    auto entry = held->find_announcement(request.pubkey, identifier);
    if (entry && entry->event.created_at <= request.created_at) co_return true;
  }
  for (const auto& identifier : held->state_identifiers())
    for (const auto& state : held->state_events(identifier))
      if (state.pubkey == request.pubkey && state.created_at <= request.created_at) co_return true;
  co_return false;
}

asio::awaitable<platform::Result<DeletionOutcome>> DeletionPolicy::apply_nip62_vanish(
    pn::Event request, RepositoryLifecycleLocks::RequestInLine& line) {
  const auto author_hex = request.pubkey.hex();
  pn::Filter announcements_filter = authored_until(request);
  announcements_filter.add_kind(kAnnouncementKind);
  auto announcements = co_await context_.database->query(std::move(announcements_filter));
  if (!announcements)
    co_return platform::fail("Failed to query vanished author's announcements: " +
                             announcements.error().display());

  std::vector<RepositoryScope> scopes;
  std::set<std::string> identifiers;
  for (const auto& announcement : *announcements)
    if (auto d = identifier_from_event(announcement)) {
      scopes.push_back(RepositoryScope{author_hex, *d});
      identifiers.insert(*d);
    }
  if (context_.purgatory)
    for (auto& identifier : held_identifiers_of(*context_.purgatory, author_hex)) identifiers.insert(std::move(identifier));
  // The cascade takes the states and pull requests of these repositories,
  // whoever wrote them: the promotions of them that begin from here on come
  // after this request, and the saves of those under way wait at their door
  // for its application to end. It waits for none of them.
  if (context_.repository_lifecycle) line = context_.repository_lifecycle->line_up(std::move(identifiers));
  std::vector<LifecycleWriteGuard> locks;
  if (context_.repository_lifecycle && !scopes.empty()) {
    auto taken = co_await context_.repository_lifecycle->write_repositories(std::move(scopes));
    locks = std::move(taken);
  }

  DeletionOutcome outcome;
  ArchivedIds cascaded;
  for (const auto& announcement : *announcements) {
    auto d = identifier_from_event(announcement);
    if (!d) {
      VESK_LOG_WARN(kTarget,
                    "NIP-62 vanish: announcement missing identifier; it will be handled by remaining author-event "
                    "deletion",
                    field("event_id", announcement.id.hex()), field("author", author_hex));
      continue;
    }
    std::string coordinate = std::to_string(kAnnouncementKind) + ":" + author_hex + ":" + *d;
    auto step = co_await cascade_delete_announcement(std::move(coordinate), request.pubkey, request.created_at,
                                                     HoldingSource::Nip62, cascaded);
    outcome += step;
  }

  pn::Filter remaining_filter = authored_until(request);
  auto remaining = co_await context_.database->query(std::move(remaining_filter));
  if (!remaining)
    co_return platform::fail("Failed to query vanished author's remaining events: " + remaining.error().display());
  // The gift wraps addressed to the author go too, as everything else the
  // author could be found by.
  pn::Filter wraps_filter = gift_wraps_until(request);
  auto wraps = co_await context_.database->query(std::move(wraps_filter));
  if (!wraps)
    co_return platform::fail("Failed to query vanished author's remaining events: " + wraps.error().display());

  pn::Filter doomed;
  for (const auto* list : {&*remaining, &*wraps})
    for (const auto& e : *list)
      if (e.id != request.id) doomed.add_id(e.id);
  if (doomed.ids) {
    HoldingMetadata holding;
    holding.owner_pubkey = author_hex;
    holding.deleted_at = request.created_at;
    holding.source = HoldingSource::Nip62;
    ArchivedIds archived;
    std::string reason = "NIP-62 vanish remaining author-event deletion";
    auto step = co_await archive_and_delete_filter(std::move(doomed), std::move(holding), archived, std::move(reason));
    outcome += step;
  }
  co_return outcome;
}

asio::awaitable<PolicyResult> DeletionService::handle_vanish(const pn::Event& request) {
  const bool targets = vanish_targets_this_relay(request);
  const bool disrespector = context_.config.deletion_request_disrespector;
  const auto classification = !targets       ? RequestClassification::NonTargetingNip62
                              : disrespector ? RequestClassification::Disrespector
                                             : RequestClassification::LocallyActionable;
  // Being applied until its removals are over (see DeletionPolicy::handle).
  auto applying = context_.tombstones ? std::optional(context_.tombstones->applying()) : std::nullopt;
  auto unrecorded = co_await policy_.record_request_lifecycle(request, classification, "NIP-62 vanish", "vanish");
  if (unrecorded) co_return std::move(*unrecorded);

  if (!targets) {
    VESK_LOG_DEBUG(kTarget, "kind-62 vanish request does not target this relay; storing without action",
                   field("author", request.pubkey.hex()));
    co_return platform::relay::policy_accept();
  }

  if (disrespector) {
    pn::Event evaluated = request;
    auto would = co_await policy_.would_nip62_vanish_stored_data(std::move(evaluated));
    if (!would) {
      VESK_LOG_ERROR(kTarget, "Failed to read-only evaluate NIP-62 vanish request",
                     field("event_id", request.id.hex()), field("error", would.error().display()));
      co_return refuse_error("internal error evaluating vanish request: " + would.error().display());
    }
    if (*would) {
      auto refused = co_await mark_vanish_request_used(request);
      if (refused) co_return std::move(*refused);
    }
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored and read-only evaluated NIP-62 vanish request",
                  field("event_id", request.id.hex()), field("author", request.pubkey.hex()),
                  field("would_vanish", *would));
    co_return platform::relay::policy_accept();
  }

  co_await test_seams::pause_point_async("deletion_recorded");
  // As for a deletion request: the promoted saves that looked before this
  // record have committed before the store is read, and those that look
  // later wait for the whole application (it never waits for them).
  auto application = co_await context_.tombstones->enter_application();
  pn::Event applied = request;
  // In line until the author's held events are out too: a promotion that
  // begins before would still find them.
  RepositoryLifecycleLocks::RequestInLine line;
  auto outcome = co_await policy_.apply_nip62_vanish(std::move(applied), line);
  if (!outcome) {
    VESK_LOG_ERROR(kTarget, "Failed to process vanished author's lifecycle deletion",
                   field("error", outcome.error().display()), field("author", request.pubkey.hex()));
    co_return refuse_error("internal error processing vanish: " + outcome.error().display());
  }
  auto evicted = co_await evict_author_from_purgatory(request.pubkey, request.created_at);
  *outcome += evicted;
  auto refused = co_await mark_vanish_request_used(request);
  if (refused) co_return std::move(*refused);
  VESK_LOG_INFO(kTarget, "Processed NIP-62 request to vanish through deletion lifecycle",
                field("author", request.pubkey.hex()), field("main_db_deleted", outcome->main_db_deleted),
                field("purgatory_removed", outcome->purgatory_removed), field("skipped", outcome->skipped),
                field("failures", outcome->failures));
  co_return platform::relay::policy_accept();
}

}  // namespace vesk::nostr::lifecycle::deletion
