// Rollback of a deleted active announcement or state event to the newest
// earlier version kept in the replaceable-history store, and the coordinate
// helpers of the deletion code.
#include <charconv>

#include "platform/base/log.hpp"
#include "src/authorization/fetch.hpp"
#include "src/authorization/membership.hpp"
#include "src/nostr/events/state.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::rollback";

// What the two rollbacks say when the history has no usable candidate.
struct CandidateTexts {
  // The ordinary outcome of the four, a coordinate with no earlier version, and so logged at info
  // level while the others are warnings.
  std::string_view no_candidate;
  std::string_view missing_id;
  std::string_view lookup_failed;
  std::string_view payload_missing;
};

// Initialisers match the fields by position and all four have the same type, so a swapped pair
// would still compile and log the wrong reason.
constexpr CandidateTexts kStateTexts{"No rollback candidate in history; entering no-active-state path",
                                     "History record missing superseded event id; cannot rollback",
                                     "History lookup failed for rollback candidate",
                                     "History payload missing for rollback candidate"};
constexpr CandidateTexts kAnnouncementTexts{
    "No announcement rollback candidate in history",
    "History record missing superseded announcement event id; cannot rollback",
    "History lookup failed for announcement rollback candidate",
    "History payload missing for announcement rollback candidate"};

// The newest version superseded by the plan's cutoff, as kept in history.
asio::awaitable<std::optional<pn::Event>> rollback_candidate(const DeletionPolicy& policy,
                                                             const ReplaceableHistoryStore& history,
                                                             const ReplaceableRollbackPlan& plan,
                                                             const CandidateTexts& texts) {
  // The reference parameters are used across suspension points. They stay valid because both
  // callers await this coroutine at once and keep the plan in their own frame.
  const auto& coordinate = plan.coordinate;
  std::string wanted = coordinate;
  // Only one record is asked for, and every check below applies to it alone. When one fails, no
  // older version is tried and nothing is restored for the coordinate.
  auto record = co_await history.latest_superseded_before(std::move(wanted), plan.cutoff);
  if (!record) {
    VESK_LOG_INFO(kTarget, texts.no_candidate, field("coordinate", coordinate),
                  field("deleted_event_id", plan.deleted_event_id.hex()), field("cutoff", plan.cutoff));
    co_return std::nullopt;
  }
  if (!record->superseded_event_id) {
    VESK_LOG_WARN(kTarget, texts.missing_id, field("coordinate", coordinate),
                  field("metadata_event_id", record->metadata_event_id.hex()));
    co_return std::nullopt;
  }
  const auto candidate_id = *record->superseded_event_id;
  // The answer has two layers, an error or an optional event, so a failed read and an absent
  // payload are told apart and logged with different texts.
  auto candidate = co_await history.event_by_id(candidate_id);
  if (!candidate) {
    VESK_LOG_WARN(kTarget, texts.lookup_failed, field("coordinate", coordinate),
                  field("candidate_id", candidate_id.hex()), field("error", candidate.error().display()));
    co_return std::nullopt;
  }
  if (!*candidate) {
    VESK_LOG_WARN(kTarget, texts.payload_missing, field("coordinate", coordinate),
                  field("candidate_id", candidate_id.hex()));
    co_return std::nullopt;
  }
  // A version that a recorded request deletes (an earlier one, or this
  // request by coordinate) does not come back by rollback either.
  auto covering = co_await policy.covering_requests(**candidate, unix_now());
  // A failed check counts as covered: restoring an event that a request may delete would undo that
  // deletion, while skipping it only leaves the coordinate without a restored version. The log
  // line carries the error in that case and an empty string otherwise.
  if (!covering || !covering->empty()) {
    VESK_LOG_INFO(kTarget, "Rollback candidate is covered by a recorded deletion request; skipping restore",
                  field("coordinate", coordinate), field("candidate_id", candidate_id.hex()),
                  field("error", covering ? std::string() : covering.error().display()));
    co_return std::nullopt;
  }
  co_return std::move(*candidate);
}

}  // namespace

// Splits at the first two colons only, so the identifier may hold colons itself or be empty. For
// "30617:", 64 hex digits and ":my:repo", the colons are found at 5 and 70, the key is the 64
// characters from 6, and the identifier is "my:repo".
std::optional<ParsedCoordinate> DeletionPolicy::parse_coordinate(std::string_view text) {
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto kind = parse_unsigned_decimal(text.substr(0, first));
  // 65535 is the largest event kind in Nostr; the test must come before the cast to pn::Kind
  // below, which would not report a number out of range.
  if (!kind || *kind > 65535) return std::nullopt;
  auto key_text = text.substr(first + 1, second - first - 1);
  if (key_text.size() != 64) return std::nullopt;
  auto key = pn::PublicKey::from_hex(key_text);
  if (!key) return std::nullopt;
  return ParsedCoordinate{static_cast<pn::Kind>(*kind), *key, std::string(text.substr(second + 1))};
}

// Returns the raw second elements in tag order, duplicates and malformed values included. Nothing
// is validated here, so a caller has to put each one through parse_coordinate.
std::vector<std::string> DeletionPolicy::a_tag_coordinates(const pn::Event& event) {
  std::vector<std::string> out;
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "a") out.push_back(tag[1]);
  return out;
}

// Coordinates naming another author are dropped, so a request yields only identifiers under its
// own key. Malformed values are skipped without an error, and the set folds repeated tags into one
// identifier.
std::set<std::string> DeletionPolicy::a_tag_identifiers_for_author(const pn::Event& request, pn::Kind kind) {
  std::set<std::string> out;
  for (const auto& value : a_tag_coordinates(request))
    if (auto c = parse_coordinate(value); c && c->kind == kind && c->author == request.pubkey)
      out.insert(c->identifier);
  return out;
}

std::set<std::string> DeletionPolicy::state_a_tag_identifiers_for_author(const pn::Event& request) {
  return a_tag_identifiers_for_author(request, 30618);
}

// Compares the hex text exactly, so an entry in another form, such as an npub, never matches. An
// empty list authorizes nobody.
bool DeletionPolicy::state_author_is_authorized(const pn::Event& state, const std::vector<std::string>& authorized) {
  const auto author = state.pubkey.hex();
  for (const auto& key : authorized)
    if (key.size() == 64 && key == author) return true;
  return false;
}

// Kinds other than 30617 and 30618 are ignored. The plan is moved into the chosen coroutine, whose
// frame then owns the coordinate that its log lines refer to.
asio::awaitable<void> DeletionPolicy::rollback_deleted_active_replaceable(ReplaceableRollbackPlan plan) const {
  if (plan.kind == 30617) co_await rollback_deleted_active_announcement(std::move(plan));
  else if (plan.kind == 30618) co_await rollback_deleted_active_state(std::move(plan));
}

// Every failure on this path is logged and ends the rollback without an error to the caller, so
// the deletion that led here is not affected by it. Without a history store there is nothing to
// roll back to.
asio::awaitable<void> DeletionPolicy::rollback_deleted_active_state(ReplaceableRollbackPlan plan) const {
  if (!context_.history) co_return;
  const auto& coordinate = plan.coordinate;
  auto candidate = co_await rollback_candidate(*this, *context_.history, plan, kStateTexts);
  if (!candidate) co_return;
  const auto candidate_id = candidate->id;
  auto state = events::RepositoryState::from_event(*candidate);
  if (!state) {
    VESK_LOG_WARN(kTarget, "Rollback candidate is not a valid state event", field("coordinate", coordinate),
                  field("candidate_id", candidate_id.hex()));
    co_return;
  }
  // Copied because the fetch below takes the identifier by move. It comes from the candidate
  // event, not from the plan's coordinate.
  std::string identifier = state->identifier;
  auto data = co_await git::authorization::fetch_repository_data_excluding_purgatory(*context_.database,
                                                                                     std::move(identifier));
  if (!data) {
    VESK_LOG_WARN(kTarget, "Failed to load repository data before rollback", field("coordinate", coordinate),
                  field("error", data.error()));
    co_return;
  }
  // The author is judged by the announcements loaded just now, not by those in force when the
  // state was first accepted. A maintainer removed since then does not get an old state back.
  const auto author = candidate->pubkey.hex();
  if (git::authorization::repository_coordinates_authorized_by(author, data->announcements).empty()) {
    VESK_LOG_WARN(kTarget, "Rollback candidate author is no longer authorized; skipping restore",
                  field("coordinate", coordinate), field("candidate_id", candidate_id.hex()), field("author", author));
    co_return;
  }
  // This comes last on purpose: once saved, the event is in the main store again, so every check
  // that could refuse it has to run before.
  auto saved = co_await context_.database->save_event(*candidate);
  if (!saved) {
    VESK_LOG_WARN(kTarget, "Failed to restore rollback candidate into main DB", field("coordinate", coordinate),
                  field("candidate_id", candidate_id.hex()), field("error", saved.error().display()));
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Restored deleted active state from replaceable history", field("coordinate", coordinate),
                field("deleted_event_id", plan.deleted_event_id.hex()), field("restored_event_id", candidate_id.hex()));
}

// Follows the same course as the state rollback, but in place of the authorization lookup it
// checks that the candidate really belongs to the plan's coordinate: kind, then author, then
// identifier. An announcement is published under its own author's key, so a match with the
// coordinate's author is the test here.
asio::awaitable<void> DeletionPolicy::rollback_deleted_active_announcement(ReplaceableRollbackPlan plan) const {
  if (!context_.history) co_return;
  const auto& coordinate = plan.coordinate;
  auto candidate = co_await rollback_candidate(*this, *context_.history, plan, kAnnouncementTexts);
  if (!candidate) co_return;
  const auto candidate_id = candidate->id;
  const pn::Event& event = *candidate;
  if (event.kind != 30617) {
    VESK_LOG_WARN(kTarget, "Rollback candidate is not an announcement", field("coordinate", coordinate),
                  field("candidate_id", candidate_id.hex()), field("kind", event.kind));
    co_return;
  }
  // The coordinate is parsed again from the plan's text to get the expected author and identifier.
  // If it cannot be parsed there is nothing to compare with, and the restore is dropped.
  auto parsed = parse_coordinate(coordinate);
  if (!parsed) {
    VESK_LOG_WARN(kTarget, "Invalid rollback coordinate while restoring announcement", field("coordinate", coordinate));
    co_return;
  }
  if (event.pubkey != parsed->author) {
    VESK_LOG_WARN(kTarget, "Announcement rollback candidate author does not match coordinate",
                  field("coordinate", coordinate), field("candidate_id", candidate_id.hex()));
    co_return;
  }
  // Author and kind alone are not enough, since one author may announce several repositories;
  // without this test a history record pointing at the wrong event could bring back a different
  // repository's announcement.
  if (identifier_from_event(event) != parsed->identifier) {
    VESK_LOG_WARN(kTarget, "Announcement rollback candidate identifier mismatch", field("coordinate", coordinate),
                  field("candidate_id", candidate_id.hex()), field("expected_identifier", parsed->identifier));
    co_return;
  }
  auto saved = co_await context_.database->save_event(event);
  if (!saved) {
    VESK_LOG_WARN(kTarget, "Failed to restore announcement rollback candidate into main DB",
                  field("coordinate", coordinate), field("candidate_id", candidate_id.hex()),
                  field("error", saved.error().display()));
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Restored deleted active announcement from replaceable history",
                field("coordinate", coordinate), field("deleted_event_id", plan.deleted_event_id.hex()),
                field("restored_event_id", candidate_id.hex()));
}

}  // namespace vesk::nostr::lifecycle::deletion
