#include "src/nostr/policy/announcement_policy.hpp"

#include <algorithm>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/tags.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/nostr/events/validate.hpp"
#include "src/nostr/policy/held_duplicate.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::policy::announcement";
constexpr std::chrono::seconds kHeldExtension{1800};
constexpr std::chrono::milliseconds kSyncDelay{500};
constexpr pn::Kind kAnnouncementKind = 30617;

bool newer(const pn::Event& a, const pn::Event& b) {
  return a.created_at > b.created_at || (a.created_at == b.created_at && a.id < b.id);
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

void log_parse_fail(const pn::Event& event, const std::string& reason) {
  auto id = event.id.hex().substr(0, 12);
  auto repo = pn::identifier(event);
  VESK_LOG_WARN(kTarget, "[PARSE_FAIL] kind=" + std::to_string(event.kind) + " event_id=" + id + "... reason=\"" +
                             reason + "\" repo=" + (repo ? std::string(*repo) : "unknown") +
                             " npub=" + pn::encode_npub(event.pubkey));
}

PolicyResult refuse(std::string message) { return platform::relay::policy_refuse("invalid", std::move(message)); }

}  // namespace

std::filesystem::path AnnouncementPolicy::view_path(const events::RepositoryAnnouncement& announcement) const {
  return deps_.git_data_path / announcement.owner_npub() / (announcement.identifier + ".git");
}

std::expected<void, std::string> AnnouncementPolicy::ensure_bare_repository(
    const std::filesystem::path& git_data_path, const events::RepositoryAnnouncement& announcement) {
  const auto path = git_data_path / announcement.owner_npub() / (announcement.identifier + ".git");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    VESK_LOG_DEBUG(kTarget, "Repository already exists at " + path.string());
    return {};
  }
  git::storage::LocalGitStorage storage(git_data_path);
  auto key = git::storage::FamilyKey::sha1(announcement.identifier);
  if (!key) return std::unexpected(key.error().display());
  if (auto made = storage.create_thin_view(*key, path); !made) return std::unexpected(made.error().display());
  VESK_LOG_INFO(kTarget, "Created thin repository view at " + path.string());
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> AnnouncementPolicy::ensure_view(
    const events::RepositoryAnnouncement& announcement) const {
  auto job = [root = deps_.git_data_path, &announcement] { return ensure_bare_repository(root, announcement); };
  auto result = co_await platform::async::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<std::expected<std::optional<pn::Event>, std::string>> AnnouncementPolicy::db_announcement(
    const pn::PublicKey& owner, std::string identifier) const {
  pn::Filter filter;
  filter.add_kind(kAnnouncementKind).add_author(owner).add_tag('d', identifier);
  auto found = co_await deps_.database->query(std::move(filter));
  if (!found) co_return std::unexpected("Database query failed: " + found.error().display());
  std::optional<pn::Event> best;
  for (auto& e : *found) {
    auto d = pn::identifier(e);
    if (!d || *d != identifier) continue;
    if (!best || newer(e, *best)) best = std::move(e);
  }
  co_return best;
}

boost::asio::awaitable<std::expected<void, std::string>> AnnouncementPolicy::add_to_purgatory(
    const pn::Event& event) const {
  auto parsed = events::RepositoryAnnouncement::from_event(event);
  if (!parsed) co_return std::unexpected("Failed to parse announcement: " + parsed.error());
  if (auto made = co_await ensure_view(*parsed); !made) co_return std::unexpected(made.error());
  deps_.purgatory->add_announcement(event, parsed->identifier, event.pubkey, view_path(*parsed),
                                    as_set(parsed->relays));
  if (deps_.purgatory->has_pending_events(parsed->identifier))
    deps_.purgatory->enqueue_sync(parsed->identifier, kSyncDelay);
  VESK_LOG_INFO(kTarget, "Added announcement to purgatory", platform::log::field("identifier", parsed->identifier),
                platform::log::field("event_id", event.id.hex()));
  co_return std::expected<void, std::string>{};
}

void AnnouncementPolicy::replace_purgatory_announcement(const pn::Event& event,
                                                        const events::RepositoryAnnouncement& announcement) const {
  auto& purgatory = *deps_.purgatory;
  purgatory.add_announcement(event, announcement.identifier, event.pubkey, view_path(announcement),
                             as_set(announcement.relays));
  if (purgatory.has_pending_events(announcement.identifier))
    purgatory.enqueue_sync(announcement.identifier, kSyncDelay);
  purgatory.extend_announcement_expiry(event.pubkey, announcement.identifier, kHeldExtension);
  purgatory.extend_expiry(announcement.identifier, purgatory.state_event_ids(announcement.identifier), kHeldExtension);
}

boost::asio::awaitable<void> AnnouncementPolicy::remove_purgatory_announcement(const pn::PublicKey& owner,
                                                                               std::string identifier) const {
  auto& purgatory = *deps_.purgatory;
  if (auto held = purgatory.find_announcement(owner, identifier)) {
    // A stored announcement of the same repository still serves the view:
    // removing it would lose objects the relay serves.
    auto stored = co_await db_announcement(owner, identifier);
    if (!stored || stored->has_value()) {
      VESK_LOG_INFO(kTarget, "Kept repository of dropped purgatory announcement: a stored announcement serves it",
                    platform::log::field("path", held->view_path.string()));
    } else {
      auto job = [root = deps_.git_data_path, path = held->view_path] {
        return git::remove_repository_folder(root, path);
      };
      auto removed = co_await platform::async::run_blocking(std::move(job));
      if (!removed)
        VESK_LOG_WARN(kTarget, "Failed to delete bare repository during purgatory cleanup",
                      platform::log::field("path", held->view_path.string()),
                      platform::log::field("error", removed.error().display()));
      else
        VESK_LOG_INFO(kTarget, "Deleted bare repository for rejected purgatory announcement",
                      platform::log::field("path", held->view_path.string()));
    }
  }
  purgatory.remove_announcement(owner, identifier);
  const auto remaining = purgatory.announcements_for_identifier(identifier);
  const bool other_owners_remain =
      std::any_of(remaining.begin(), remaining.end(), [&](const pn::Event& e) { return e.pubkey != owner; });
  if (!other_owners_remain) purgatory.remove_state_events(identifier);
  VESK_LOG_INFO(kTarget, "Cleared purgatory entry: owner removed our service from announcement",
                platform::log::field("identifier", identifier),
                platform::log::field("other_owners_remain", other_owners_remain));
}

bool AnnouncementPolicy::operator_list_refuses(const events::RepositoryAnnouncement& a) const {
  const auto owner = a.owner_npub();
  if (deps_.config.blacklist_config().check(owner, a.identifier)) return true;
  if (deps_.config.archive_config().read_only) return true;
  auto whitelist = deps_.config.repository_config();
  return a.lists_service(deps_.config.service_address()) && !whitelist.whitelist.empty() &&
         !whitelist.matches(owner, a.identifier);
}

boost::asio::awaitable<bool> AnnouncementPolicy::maintainer_check(const pn::Event& event,
                                                                  const std::string& identifier) const {
  const std::string author = event.pubkey.hex();
  std::vector<pn::Event> candidates;
  pn::Filter filter;
  filter.add_kind(kAnnouncementKind).add_tag('d', identifier);
  auto stored = co_await deps_.database->query(std::move(filter));
  if (stored) candidates = std::move(*stored);
  for (auto& held : deps_.purgatory->announcements_for_identifier(identifier)) candidates.push_back(std::move(held));
  for (auto& candidate : candidates) {
    auto d = pn::identifier(candidate);
    if (!d || *d != identifier) continue;
    if (candidate.pubkey == event.pubkey) co_return true;
    auto parsed = events::RepositoryAnnouncement::from_event(candidate);
    if (!parsed) continue;
    auto listed = parsed->listed_maintainers();
    if (std::find(listed.begin(), listed.end(), author) != listed.end()) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<AnnouncementPolicy::Decision> AnnouncementPolicy::choose_route(const pn::Event& event) const {
  if (deps_.private_member && !deps_.private_member(event.pubkey))
    co_return Decision{Route::Refuse, "Announcement author is not authorized on this private service"};

  auto validated = events::validate_announcement(event, deps_.config);
  if (validated) {
    const Route accept = *validated == events::AnnouncementRoute::Archive ? Route::AcceptArchive : Route::AcceptService;
    auto parsed = events::RepositoryAnnouncement::from_event(event);
    if (!parsed) co_return Decision{Route::Refuse, "Failed to parse announcement: " + parsed.error()};
    auto stored = co_await db_announcement(event.pubkey, parsed->identifier);
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Failed to check for existing DB announcement - rejecting",
                    platform::log::field("error", stored.error()));
      co_return Decision{Route::Refuse, "Database error checking existing announcement: " + stored.error()};
    }
    // An older version must not replace a newer one held: that one would be
    // lost, and its fetch would start over.
    const auto held = deps_.purgatory->find_announcement(event.pubkey, parsed->identifier);
    const bool held_newer = held && held->event.id != event.id && !newer(event, held->event);
    if (!stored->has_value()) {
      if (held_newer) co_return Decision{Route::HeldNewer, {}};
      if (held) {
        VESK_LOG_DEBUG(kTarget, "Replacement announcement (purgatory) - replacing purgatory entry");
        replace_purgatory_announcement(event, *parsed);
      } else {
        VESK_LOG_DEBUG(kTarget, "New announcement - routing to purgatory");
      }
      co_return Decision{Route::Purgatory, {}};
    }
    auto previous = events::RepositoryAnnouncement::from_event(**stored);
    if (!previous) co_return Decision{Route::Refuse, "Failed to parse stored announcement: " + previous.error()};
    if (as_set(parsed->listed_maintainers()) == as_set(previous->listed_maintainers())) {
      VESK_LOG_DEBUG(kTarget, "Replacement announcement (DB) - accepting immediately");
      co_return Decision{accept, {}};
    }
    if (held_newer) co_return Decision{Route::HeldNewer, {}};
    VESK_LOG_DEBUG(kTarget, "Replacement announcement changes maintainers - routing through purgatory");
    co_return Decision{Route::Purgatory, {}};
  }

  const std::string message = validated.error();
  auto identifier = pn::identifier(event);
  auto parsed = events::RepositoryAnnouncement::from_event(event);
  if (!identifier || !parsed || !events::validate_identifier(*identifier)) co_return Decision{Route::Refuse, message};
  const std::string id(*identifier);

  if (auto held = deps_.purgatory->find_announcement(event.pubkey, id); held && newer(event, held->event))
    co_await remove_purgatory_announcement(event.pubkey, id);

  // The operator's repository lists decide on their own: a maintainer of
  // another announcement does not get past them.
  if (operator_list_refuses(*parsed)) co_return Decision{Route::Refuse, message};

  if (!parsed->lists_service(deps_.config.service_address())) {
    auto stored = co_await db_announcement(event.pubkey, id);
    if (!stored) co_return Decision{Route::Refuse, message};
    if (stored->has_value()) {
      auto previous = events::RepositoryAnnouncement::from_event(**stored);
      // The owner removed this service: that is a refusal, not a maintainer.
      if (!previous || previous->lists_service(deps_.config.service_address()))
        co_return Decision{Route::Refuse, message};
    }
  }
  if (co_await maintainer_check(event, id)) co_return Decision{Route::AcceptMaintainer, {}};
  co_return Decision{Route::Refuse, message};
}

boost::asio::awaitable<PolicyResult> AnnouncementPolicy::handle(pn::Event event) const {
  // Sent again while held: not re-added, so neither its life nor its fetch
  // starts over, whoever repeats it and however often.
  if (deps_.purgatory->holds(event)) co_return held_duplicate(kTarget, "announcement", event.id);
  const Decision decision = co_await choose_route(event);
  auto* deletion = deps_.deletion.get();
  const bool accepting = decision.route == Route::AcceptService || decision.route == Route::AcceptArchive ||
                         decision.route == Route::AcceptMaintainer;

  if (decision.route == Route::Refuse) {
    if (deletion) co_await deletion->maybe_apply_runtime_delist_deletion(event);
    VESK_LOG_DEBUG(kTarget, "Rejected repository announcement", platform::log::field("event_id", event.id.hex()),
                   platform::log::field("reason", decision.message));
    co_return refuse(decision.message);
  }

  if (decision.route == Route::HeldNewer) {
    VESK_LOG_DEBUG(kTarget, "Older announcement than the one held in purgatory - keeping the held one",
                   platform::log::field("event_id", event.id.hex()));
    co_return platform::relay::policy_duplicate("a newer version of this event is in purgatory");
  }

  auto parsed = events::RepositoryAnnouncement::from_event(event);
  if (!parsed) {
    if (accepting) log_parse_fail(event, parsed.error());
    co_return refuse("Failed to parse announcement: " + parsed.error());
  }
  const std::string identifier = parsed->identifier;

  bool recovered = false;
  if (deletion) {
    if (accepting) co_await deletion->maybe_apply_runtime_delist_deletion(event);
    recovered = co_await deletion->maybe_recover_deleted_repository_for_scope(event.pubkey, identifier);
    if (accepting || recovered) co_await deletion->capture_superseded_replaceable_history(event);
  }

  auto* reevaluation = deps_.reevaluation.get();
  switch (decision.route) {
    case Route::AcceptService:
    case Route::AcceptArchive: {
      if (auto made = co_await ensure_view(*parsed); !made)
        VESK_LOG_WARN(kTarget, "Failed to create bare repository for " + view_path(*parsed).string() + ": " +
                                   made.error());
      VESK_LOG_DEBUG(kTarget, "Accepted repository announcement: " + event.id.hex());
      if (reevaluation) co_await reevaluation->check_purgatory_state_events_for_identifier(identifier);
      co_return platform::relay::policy_accept();
    }
    case Route::AcceptMaintainer: {
      VESK_LOG_INFO(kTarget, "Accepted maintainer announcement " + event.id.hex() + " (author " + event.pubkey.hex() +
                                 " is listed as maintainer for " + identifier + ")");
      // Saved now so that the reconciliation below sees it.
      auto saved = co_await deps_.database->save_event(event);
      if (!saved)
        VESK_LOG_WARN(kTarget, "Failed to pre-save maintainer announcement before reconciliation",
                      platform::log::field("event_id", event.id.hex()),
                      platform::log::field("error", saved.error().display()));
      if (reevaluation) {
        co_await reevaluation->check_purgatory_state_events_for_identifier(identifier);
        co_await reevaluation->reconcile_stored_state_events_for_identifier(identifier);
      }
      co_return platform::relay::policy_accept();
    }
    case Route::Purgatory:
    case Route::HeldNewer:
    case Route::Refuse:
      break;
  }

  if (recovered) {
    VESK_LOG_INFO(kTarget, "Accepted re-announcement with recovery", platform::log::field("identifier", identifier),
                  platform::log::field("event_id", event.id.hex()));
    if (auto made = co_await ensure_view(*parsed); !made)
      VESK_LOG_WARN(kTarget, "Failed to ensure bare repository after recovery for " + view_path(*parsed).string() +
                                 ": " + made.error());
    co_return platform::relay::policy_accept();
  }
  if (auto added = co_await add_to_purgatory(event); !added) {
    VESK_LOG_WARN(kTarget, "Failed to add announcement to purgatory " + event.id.hex() + ": " + added.error());
    co_return platform::relay::policy_refuse("error", added.error());
  }
  if (reevaluation) co_await reevaluation->reconcile_stored_state_events_for_identifier(identifier);
  VESK_LOG_INFO(kTarget, "Accepted announcement to purgatory: " + event.id.hex() + " (waiting for git data)");
  co_return platform::relay::policy_hold("won't be served until git data arrives");
}

}  // namespace vesk::nostr::policy
