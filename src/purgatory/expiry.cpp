// Expiry of held entries: the two-stage expiry of announcements, removal of
// expired state and pull-request entries, the memory of expired ids, and
// extending lives.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/quorl06/expired_ref_cleanup.hpp"
#include "src/quorl06/paths.hpp"

namespace vesk::purgatory {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kReason = "\"git data not received within 30 minutes\"";

// A shorter string comes back whole, since substr stops at its end.
std::string short12(std::string_view s) { return std::string(s.substr(0, 12)); }

std::string_view source_name(EventSource s) { return s == EventSource::Direct ? "direct" : "sync"; }

}  // namespace

// An identifier without a queue entry counts as not being fetched.
bool Purgatory::fetch_in_progress(std::string_view identifier) const {
  auto e = sync_queue_->get(std::string(identifier));
  return e && e->in_progress;
}

// One pass over all three kinds of entry, measured against a single time taken at the start.
// Announcements and states whose identifier is being fetched are passed over, so data about to
// arrive does not lose its event. With default lifetimes, an announcement added at second 0 and
// met by a pass at 1830 is soft-expired until 88230, and a pass after that removes it.
CleanupCounts Purgatory::cleanup() {
  const auto now = Clock::now();
  CleanupCounts counts;

  // 1. Announcements: collected first, so that no lock is held while views
  // are deleted.
  struct ExpiredAnnouncement {
    AnnouncementKey key;
    fs::path repo_path;
    pn::EventId id;
    bool soft_expired;
  };
  std::vector<ExpiredAnnouncement> announcements;
  ServedViewCheck served_view;
  {
    // The callback is copied under the mutex and called after its release, so it may take its time
    // or use other locks.
    std::lock_guard lock(cleanup_->mu);
    served_view = cleanup_->served_view;
  }
  announcements_->for_each([&](const AnnouncementKey& key, const AnnouncementPurgatoryEntry& e) {
    // The soft-expired flag is recorded along with the key, because it selects the stage below and
    // lets the later check notice a revival.
    if (e.expires_at <= now && !fetch_in_progress(key.identifier))
      announcements.push_back({key, e.repo_path, e.event.id, e.soft_expired});
  });
  for (const auto& a : announcements) {
    // An entry replaced or revived since it was collected is not expired
    // any more and is left alone.
    auto still = [&](const AnnouncementPurgatoryEntry& e) {
      return e.expires_at <= now && e.soft_expired == a.soft_expired;
    };
    if (a.soft_expired) {
      // Second stage: the entry goes for good, unless it was renewed since it was collected.
      if (!announcements_->erase_when(a.key, still)) continue;
      // The id is remembered only at this point. A merely soft-expired announcement is not in the
      // expired memory, as it can still be revived.
      expired_->insert_or_assign(a.id, Clock::now());
      ++counts.announcements;
      VESK_LOG_INFO(kLogTarget, "Announcement fully expired from purgatory (soft expiry period elapsed)",
                    field("owner", a.key.owner.hex()), field("identifier", a.key.identifier));
      continue;
    }
    // A newer version of a served repository (a maintainer change, say) is
    // held with the same view: the stored announcement still serves it.
    if (served_view && served_view(a.key.owner, a.key.identifier)) {
      VESK_LOG_INFO(kLogTarget, "Kept repository during soft expiry: a stored announcement serves it",
                    field("path", a.repo_path.string()), field("owner", a.key.owner.hex()),
                    field("identifier", a.key.identifier));
    } else if (auto removed = git::remove_repository_folder(*git_data_path_, a.repo_path); !removed || *removed) {
      if (!removed) {
        VESK_LOG_WARN(kLogTarget, "Failed to delete bare repository during soft expiry; will retry next cleanup cycle",
                      field("path", a.repo_path.string()), field("error", removed.error().display()));
        // The entry keeps its past expiry time and its first-stage flag, which is what makes the
        // next pass collect it again.
        continue;
      }
      VESK_LOG_INFO(kLogTarget, "Deleted bare repository during soft expiry (event retained for revival)",
                    field("path", a.repo_path.string()), field("owner", a.key.owner.hex()),
                    field("identifier", a.key.identifier));
    }
    const bool marked = announcements_->modify(a.key, [&](AnnouncementPurgatoryEntry& e) {
      if (!still(e)) return;
      // Flag and expiry change together: with the flag alone, the next pass would find the old
      // time already past and remove the entry at once.
      e.soft_expired = true;
      e.expires_at = now + soft_expired_life();
    });
    if (marked)
      VESK_LOG_DEBUG(kLogTarget, "Announcement soft-expired: bare repo deleted, event retained for 24h",
                     field("owner", a.key.owner.hex()), field("identifier", a.key.identifier));
  }

  // 2. State events, under each shard's write lock (then the fetch queue's
  // and the expired memory's, in that order).
  states_->erase_if([&](const std::string& identifier, std::vector<StatePurgatoryEntry>& list) {
    // A running fetch protects the whole list of this identifier, including entries that are
    // already due.
    if (fetch_in_progress(identifier)) return false;
    // Logging and remembering come before the removal, because the ids are gone from the list
    // afterwards.
    for (const auto& e : list) {
      if (e.expires_at > now) continue;
      const std::string line = fmt::format("[PURGATORY_EXPIRED] repo={} npub={} event_id={}... kind={} source={} reason={}",
                                           identifier, pn::encode_npub(e.author), short12(e.event.id.hex()),
                                           e.event.kind, source_name(e.source), kReason);
      if (e.source == EventSource::Direct)
        VESK_LOG_WARN(kLogTarget, line);
      else
        VESK_LOG_DEBUG(kLogTarget, line);
      expired_->insert_or_assign(e.event.id, Clock::now());
    }
    counts.state_events += std::erase_if(list, [&](const StatePurgatoryEntry& e) { return e.expires_at <= now; });
    // Returning true drops the identifier itself, so no empty lists remain in the map.
    return list.empty();
  });

  // 3. Pull-request entries without standard-repository refs (those expire
  // with their refs elsewhere).
  std::vector<std::pair<std::string, PrPurgatoryEntry>> prs;
  // Copies the due entries out, so that the file system work below runs outside this iteration.
  prs_->for_each([&](const std::string& key, const PrPurgatoryEntry& e) {
    if (!e.standard_refs.empty() || e.expires_at > now) return;
    if (e.event) {
      for (const auto& t : e.event->tags) {
        // Only repository coordinates matter here, and the size check keeps malformed tags out.
        if (t.size() < 2 || t[0] != "a" || t[1].size() < 6 || !std::string_view(t[1]).starts_with("30617:")) continue;
        std::string_view v = t[1];
        // The prefix is six characters long, so the search starts at the owner and finds the colon
        // after it. The rest is the identifier, which may itself contain colons: 30617:ab:my:repo
        // gives my:repo.
        auto second = v.find(':', 6);
        // One repository being fetched is enough to leave the entire entry for a later pass, even
        // if the event names others.
        if (second != std::string_view::npos && fetch_in_progress(v.substr(second + 1))) return;
      }
    }
    prs.emplace_back(key, e);
  });
  const auto cleanup_ctx = prs_cleanup_ctx();
  for (const auto& [key, e] : prs) {
    ++counts.pr_entries;
    if (e.event) {
      // An event that names several repositories gets one log line for each, but its id is
      // remembered once.
      for (const auto& repo : git::sync::pr_repository_names(e.event->tags)) {
        const std::string line =
            fmt::format("[PURGATORY_EXPIRED] repo={} npub={} event_id={}... kind={} commit={} source={} reason={}", repo,
                        pn::encode_npub(e.event->pubkey), short12(e.event->id.hex()), e.event->kind, short12(e.commit),
                        source_name(e.source), kReason);
        if (e.source == EventSource::Direct)
          VESK_LOG_WARN(kLogTarget, line);
        else
          VESK_LOG_DEBUG(kLogTarget, line);
      }
      expired_->insert_or_assign(e.event->id, Clock::now());
    } else {
      VESK_LOG_DEBUG(kLogTarget, fmt::format("[PURGATORY_EXPIRED] placeholder event_id={} commit={} source=direct "
                                             "reason=\"PR event not received within 30 minutes\"",
                                             short12(key), short12(e.commit)));
    }
    // Only entries with a contributor repository have a ref to delete here, and only if a cleanup
    // context with a ref remover was provided.
    if (e.prs_scope && cleanup_ctx && cleanup_ctx->expired_refs) {
      auto repo = quorl06::paths::prs_repo_path(cleanup_ctx->git_data_path, e.prs_scope->submitter,
                                                e.prs_scope->identifier);
      std::error_code ec;
      // The error code form does not throw; if the check fails, the repository is treated as
      // absent.
      if (repo && fs::exists(*repo, ec)) {
        const std::string ref = "refs/nostr/" + key;
        if (auto r = cleanup_ctx->expired_refs->delete_ref_and_remove_if_idle(*repo, ref); !r)
          VESK_LOG_WARN(kLogTarget, "Failed to delete dangling /prs/ ref during purgatory expiry",
                        field("repo", repo->string()), field("ref_name", ref), field("error", r.error()));
      }
    }
    // An entry held afresh under the key since it was collected stays.
    prs_->erase_when(key, [&](const PrPurgatoryEntry& held) { return held.expires_at <= now && held.standard_refs.empty(); });
  }
  return counts;
}

bool Purgatory::extend_announcement_expiry(const pn::PublicKey& owner, std::string_view identifier,
                                           std::chrono::milliseconds extra) {
  const AnnouncementKey key{owner, std::string(identifier)};
  // This copy shows the entry as it was before the change below, which is how the revival is
  // recognised after the flag has been cleared.
  auto found = announcements_->get(key);
  if (!found) return false;
  const auto until = Clock::now() + extra;
  announcements_->modify(key, [&](AnnouncementPurgatoryEntry& e) {
    // The expiry is only ever moved later: with 10 minutes left, an extra of 5 minutes changes
    // nothing.
    e.expires_at = std::max(e.expires_at, until);
    e.soft_expired = false;
  });
  if (!found->soft_expired) return true;

  // Reviving: the view deleted at soft expiry comes back, empty.
  std::error_code ec;
  // A view that was kept because a stored announcement serves it is still there and is left as it
  // is.
  if (!fs::exists(found->repo_path, ec)) {
    auto family = git::storage::FamilyKey::sha1(std::string(identifier));
    // The view is attached to the family derived from the identifier. If no family can be formed,
    // that error takes the place of the storage result, so both failures are logged alike.
    platform::Result<void> made = family ? git::storage::LocalGitStorage(git_data_path()).create_thin_view(*family, found->repo_path)
                                         : platform::Result<void>(std::unexpected(family.error()));
    if (!made)
      VESK_LOG_WARN(kLogTarget, "Failed to recreate thin repository view for revived soft-expired announcement",
                    field("path", found->repo_path.string()), field("error", made.error().display()));
    else
      VESK_LOG_INFO(kLogTarget, "Recreated thin repository view for revived soft-expired announcement",
                    field("path", found->repo_path.string()), field("owner", owner.hex()),
                    field("identifier", identifier));
  }
  VESK_LOG_INFO(kLogTarget, "Revived soft-expired announcement (thin view recreated, expiry extended)",
                field("owner", owner.hex()), field("identifier", identifier));
  // True means that an entry was found, not that the view was recreated; a failure there is only
  // logged.
  return true;
}

// Touches only state events of this identifier whose id is listed; other ids are ignored. As with
// announcements, a life is never shortened.
void Purgatory::extend_expiry(std::string_view identifier, const std::vector<pn::EventId>& ids,
                              std::chrono::seconds extra) {
  states_->modify(std::string(identifier), [&](std::vector<StatePurgatoryEntry>& list) {
    const auto until = Clock::now() + extra;
    for (auto& e : list)
      if (std::find(ids.begin(), ids.end(), e.event.id) != ids.end()) e.expires_at = std::max(e.expires_at, until);
  });
}

// Returns how many remembered ids were dropped. An id whose age is exactly the maximum goes as
// well.
std::size_t Purgatory::cleanup_expired_events(std::chrono::seconds max_age) {
  const auto cutoff = Clock::now() - max_age;
  return expired_->erase_if([&](const pn::EventId&, MonoTime& at) { return at <= cutoff; }).size();
}

}  // namespace vesk::purgatory
