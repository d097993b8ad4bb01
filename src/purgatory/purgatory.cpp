#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

namespace pn = platform::nostr;

Purgatory::Purgatory(std::string git_data_path)
    : git_data_path_(std::make_shared<const std::string>(std::move(git_data_path))),
      announcements_(std::make_shared<AnnouncementMap>()),
      states_(std::make_shared<StateMap>()),
      prs_(std::make_shared<PrMap>()),
      sync_queue_(std::make_shared<SyncQueue>()),
      expired_(std::make_shared<ExpiredMap>()),
      cleanup_(std::make_shared<CleanupCell>()) {}

void Purgatory::set_prs_cleanup_ctx(PrsCleanupCtx ctx) {
  std::lock_guard lock(cleanup_->mu);
  if (!cleanup_->ctx) cleanup_->ctx = std::move(ctx);
}

std::optional<PrsCleanupCtx> Purgatory::prs_cleanup_ctx() const {
  std::lock_guard lock(cleanup_->mu);
  return cleanup_->ctx;
}

void Purgatory::hold_announcement(AnnouncementPurgatoryEntry entry) {
  AnnouncementKey key{entry.owner, entry.identifier};
  announcements_->insert_or_assign(key, std::move(entry));
}

void Purgatory::hold_state(StatePurgatoryEntry entry) {
  std::string key = entry.identifier;
  states_->upsert(key, [&](std::vector<StatePurgatoryEntry>& list) { list.push_back(std::move(entry)); });
}

void Purgatory::hold_pr(std::string event_id, PrPurgatoryEntry entry) {
  prs_->insert_or_assign(event_id, std::move(entry));
}

std::vector<AnnouncementPurgatoryEntry> Purgatory::announcements_for_identifier(std::string_view identifier) const {
  std::vector<AnnouncementPurgatoryEntry> out;
  for (auto& [key, entry] : announcements_->snapshot())
    if (key.identifier == identifier) out.push_back(std::move(entry));
  return out;
}

bool Purgatory::has_purgatory_announcement(const pn::PublicKey& owner, std::string_view identifier) const {
  return announcements_->contains(AnnouncementKey{owner, std::string(identifier)});
}

bool Purgatory::extend_announcement_expiry(const pn::PublicKey& owner, std::string_view identifier,
                                           std::chrono::seconds extra) {
  const auto until = std::chrono::steady_clock::now() + extra;
  return announcements_->modify(AnnouncementKey{owner, std::string(identifier)},
                                [&](AnnouncementPurgatoryEntry& e) { e.expires_at = until; });
}

std::vector<StatePurgatoryEntry> Purgatory::find_state(std::string_view identifier) const {
  return states_->get(std::string(identifier)).value_or(std::vector<StatePurgatoryEntry>{});
}

std::vector<pn::Event> Purgatory::find_matching_states(std::string_view identifier,
                                                       const std::vector<helpers::RefUpdate>& updates,
                                                       const helpers::CurrentRefs& current) const {
  std::vector<pn::Event> out;
  for (auto& entry : find_state(identifier))
    if (helpers::can_satisfy_state(entry.event, updates, current)) out.push_back(std::move(entry.event));
  return out;
}

std::optional<PrPurgatoryEntry> Purgatory::find_pr(std::string_view event_id) const {
  return prs_->get(std::string(event_id));
}

void Purgatory::add_standard_pr_placeholder(std::string_view event_id, std::string_view commit,
                                            const pn::PublicKey& owner, std::string_view identifier) {
  const auto now = std::chrono::steady_clock::now();
  StandardPrRef ref{owner, std::string(identifier), std::string(commit)};
  prs_->upsert(std::string(event_id), [&](PrPurgatoryEntry& e) {
    if (e.created_at == MonoTime{}) e.created_at = now;
    if (!e.event) e.commit = std::string(commit);
    e.expires_at = now + kEntryLifetime;
    // One record per owner repository; a later push moves it.
    for (auto& r : e.standard_refs) {
      if (r.owner == ref.owner && r.identifier == ref.identifier) {
        r.commit = ref.commit;
        return;
      }
    }
    e.standard_refs.push_back(std::move(ref));
  });
}

std::vector<PrPurgatoryEntry> Purgatory::prs_naming_identifier(std::string_view identifier) const {
  std::vector<PrPurgatoryEntry> out;
  for (auto& [id, entry] : prs_->snapshot())
    if (entry.event && event_references_identifier(entry.event->tags, identifier)) out.push_back(std::move(entry));
  return out;
}

std::vector<std::pair<std::string, PrPurgatoryEntry>> Purgatory::all_prs() const { return prs_->snapshot(); }

bool Purgatory::has_pending_events(std::string_view identifier) const {
  if (!find_state(identifier).empty()) return true;
  if (!announcements_for_identifier(identifier).empty()) return true;
  return !prs_naming_identifier(identifier).empty();
}

bool Purgatory::event_references_identifier(const pn::Tags& tags, std::string_view identifier) {
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "a") continue;
    std::string_view v = t[1];
    if (!v.starts_with("30617:")) continue;
    v.remove_prefix(6);
    auto colon = v.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view third = v.substr(colon + 1);
    if (auto next = third.find(':'); next != std::string_view::npos) third = third.substr(0, next);
    if (third == identifier) return true;
  }
  return false;
}

}  // namespace vesk::purgatory
