// Held pull-request events and the placeholders of refs pushed before
// their events, keyed by event id hex.
#include <algorithm>

#include "platform/base/log.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

namespace pn = platform::nostr;
using platform::log::field;

namespace {

// The identifier of the first "a" tag naming a repository
// ("30617:<owner>:<identifier>"), up to a further colon.
std::optional<std::string> identifier_named_by_pr(const pn::Tags& tags) {
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "a" || !std::string_view(t[1]).starts_with("30617:")) continue;
    std::string_view rest = std::string_view(t[1]).substr(6);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    rest = rest.substr(colon + 1);
    return std::string(rest.substr(0, rest.find(':')));
  }
  return std::nullopt;
}

PrPurgatoryEntry fresh_placeholder(std::string_view commit, MonoTime now) {
  PrPurgatoryEntry e;
  e.commit = std::string(commit);
  e.created_at = now;
  e.expires_at = now + entry_lifetime();
  e.source = EventSource::Direct;
  return e;
}

}  // namespace

void Purgatory::add_pr(const pn::Event& event, std::string_view key, std::string_view commit, EventSource source) {
  const auto now = std::chrono::steady_clock::now();
  bool took_over = false;
  const bool added = prs_->insert_or_update(
      std::string(key),
      [&] {
        PrPurgatoryEntry e;
        e.event = event;
        e.commit = std::string(commit);
        e.created_at = now;
        e.expires_at = now + entry_lifetime();
        e.source = source;
        return e;
      },
      [&](PrPurgatoryEntry& held) {
        if (!held.event) {
          // The event of an early push arrived: it takes the placeholder
          // over and now waits for its own commit. The refs that push
          // recorded stay, to be cleaned up should the commit never come.
          held.event = event;
          held.commit = std::string(commit);
          held.source = source;
          held.expires_at = now + entry_lifetime();
          held.prs_scope.reset();
          took_over = true;
          VESK_LOG_DEBUG(kLogTarget, "PR event took over its early-push placeholder", field("event_id", key));
          return;
        }
        if (source == EventSource::Direct && held.source == EventSource::Sync) {
          held.source = EventSource::Direct;
          held.expires_at = now + entry_lifetime();
          VESK_LOG_DEBUG(kLogTarget, "Upgraded PR purgatory entry source from Sync to Direct, reset expiry",
                         field("event_id", key));
        }
      });
  if (!added && !took_over) return;
  if (auto identifier = identifier_named_by_pr(event.tags)) enqueue_sync(*identifier, first_fetch_delay());
}

std::optional<PrPurgatoryEntry> Purgatory::find_pr(std::string_view key) const { return prs_->get(std::string(key)); }

void Purgatory::remove_pr(std::string_view key) { prs_->erase(std::string(key)); }

void Purgatory::add_prs_pr_placeholder(std::string_view key, std::string_view commit, const pn::PublicKey& submitter,
                                       std::string_view identifier) {
  const auto now = std::chrono::steady_clock::now();
  prs_->upsert(std::string(key), [&](PrPurgatoryEntry& e) {
    PrPurgatoryEntry next = fresh_placeholder(commit, now);
    next.standard_refs = std::move(e.standard_refs);
    next.prs_scope = PrsPlaceholderScope{submitter, std::string(identifier)};
    e = std::move(next);
  });
}

bool Purgatory::claim_prs_pr_placeholder(std::string_view key, std::string_view commit, const pn::PublicKey& submitter,
                                         std::string_view identifier) {
  const auto now = std::chrono::steady_clock::now();
  PrsPlaceholderScope scope{submitter, std::string(identifier)};
  auto make = [&] {
    PrPurgatoryEntry e = fresh_placeholder(commit, now);
    e.prs_scope = scope;
    return e;
  };
  bool ours = true;
  auto refresh = [&](PrPurgatoryEntry& e) {
    if (e.event || e.prs_scope != scope) {
      ours = false;
      return;
    }
    PrPurgatoryEntry next = make();
    next.standard_refs = std::move(e.standard_refs);
    e = std::move(next);
  };
  prs_->insert_or_update(std::string(key), make, refresh);
  return ours;
}

void Purgatory::add_standard_pr_placeholder(std::string_view key, std::string_view commit, const pn::PublicKey& owner,
                                            std::string_view identifier) {
  const auto now = std::chrono::steady_clock::now();
  auto record = [&](PrPurgatoryEntry& e) {
    if (e.event) return;  // the event itself is held; its ref needs no placeholder
    // One record per owner repository; a later push moves it to the end.
    std::erase_if(e.standard_refs,
                  [&](const StandardPrRef& r) { return r.owner == owner && r.identifier == identifier; });
    e.standard_refs.push_back(StandardPrRef{owner, std::string(identifier), std::string(commit)});
    e.expires_at = now + entry_lifetime();
  };
  prs_->insert_or_update(
      std::string(key),
      [&] {
        PrPurgatoryEntry e = fresh_placeholder(commit, now);
        record(e);
        return e;
      },
      record);
}

void Purgatory::recover_upload_placeholder(std::string_view key, std::string_view commit, const pn::PublicKey& pusher,
                                           std::string_view identifier, bool prs_repository,
                                           std::chrono::system_clock::time_point deadline) {
  auto held = find_pr(key);
  if (held && held->event) return;
  const auto wall_now = std::chrono::system_clock::now();
  const auto remaining = deadline > wall_now ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - wall_now)
                                             : std::chrono::steady_clock::duration::zero();
  auto candidate = std::chrono::steady_clock::now() + remaining;
  if (held) candidate = std::max(candidate, held->expires_at);
  if (prs_repository)
    add_prs_pr_placeholder(key, commit, pusher, identifier);
  else
    add_standard_pr_placeholder(key, commit, pusher, identifier);
  // A restart must not give the placeholder a longer life than its upload.
  prs_->modify(std::string(key), [&](PrPurgatoryEntry& e) {
    if (!e.event) e.expires_at = candidate;
  });
}

std::vector<PrPurgatoryEntry> Purgatory::prs_naming_identifier(std::string_view identifier) const {
  std::vector<PrPurgatoryEntry> out;
  prs_->for_each([&](const std::string&, const PrPurgatoryEntry& e) {
    if (e.event && event_references_identifier(e.event->tags, identifier)) out.push_back(e);
  });
  return out;
}

std::vector<std::pair<std::string, PrPurgatoryEntry>> Purgatory::all_prs() const { return prs_->snapshot(); }

void Purgatory::hold_pr(std::string key, PrPurgatoryEntry entry) { prs_->insert_or_assign(key, std::move(entry)); }

}  // namespace vesk::purgatory
