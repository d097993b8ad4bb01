/*
 * Judges an incoming event in a fixed order: the author blacklist, the deletion gate, then the
 * rule for its kind. admit_event goes through all of it and ends at the save door; admit_again
 * runs the same judgement inside a promotion and leaves the door to its caller;
 * admit_event_at_once and admit_event_ahead are shortcuts whose nullopt means undecided, not
 * refused. Which rules exist is settled in the constructor by the dependencies handed in. An event
 * accepted with refs written carries a JudgedHold, so its place, ticket and save section travel
 * with the result until the event is stored.
 */
#include "src/nostr/policy/nip34_write_policy.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/tags.hpp"
#include "src/config/lists.hpp"
#include "src/git/repo_paths.hpp"
#include "src/nostr/policy/judged_hold.hpp"
#include "src/nostr/policy/state_reevaluation.hpp"
#include "src/nostr/policy/synced_sender.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::policy {

namespace {

constexpr const char* kTarget = "vesk_quorl::policy";
constexpr const char* kAcceptedPause = "policy_accepted";
constexpr const char* kGatedPause = "policy_gated";
// Refs written for an accepted repository event (a state aligned), its
// place held, not saved yet.
constexpr const char* kBeforeSavePause = "state_policy_before_save";

// The "error" prefix keeps this answer apart from the "purgatory" one that admit_judged looks at
// again. not_available("Pull request") reads "Pull request handling is not available on this
// relay".
platform::relay::PolicyResult not_available(std::string_view what) {
  return platform::relay::policy_refuse("error", std::string(what) + " handling is not available on this relay");
}

}  // namespace

void PolicyContext::set_local_relay(std::shared_ptr<platform::relay::Relay> relay) {
  std::unique_lock lock(slot_->mu);
  slot_->relay = relay;
}

// Null until a relay is set and again once it is destroyed, so callers have to test the result.
std::shared_ptr<platform::relay::Relay> PolicyContext::get_local_relay() const {
  std::shared_lock lock(slot_->mu);
  return slot_->relay.lock();
}

// The order of the moves matters. Config, purgatory and repository_sync are used more than once,
// and each is moved at its last use: purgatory into the announcement rule, config into the context
// at the very end. A new rule that needs one of them has to be built before that move. deletion is
// moved out of deps at once, so the body uses deletion_.
Nip34WritePolicy::Nip34WritePolicy(Dependencies deps)
    : related_policy_(deps.database),
      deletion_(std::move(deps.deletion)),
      repository_rules_(std::move(deps.repository_rules)),
      participant_index_(ProactiveParticipantAuthorIndex::shared()) {
  context_.domain = deps.config.service_address();
  context_.git_data_path = std::move(deps.git_data_path);
  context_.database = std::move(deps.database);
  // Only the public key is kept; a key that does not parse means no owner.
  if (auto keys = deps.config.relay_owner_keys()) relay_owner_ = keys->public_key();
  reevaluation_ = std::move(deps.reevaluation);
  // Both are needed: with one missing, state_policy_ and pr_policy_ stay empty and admit_by_rules
  // falls back to repository_rules_, or refuses when that is null too.
  if (deps.purgatory && deps.repository_sync) {
    state_policy_.emplace(StatePolicy::Dependencies{context_.database, context_.git_data_path, deps.purgatory,
                                                    *deps.repository_sync, std::move(deps.newly_available),
                                                    deletion_});
    pr_policy_.emplace(PrEventPolicy::Dependencies{context_.database, deps.config, context_.git_data_path,
                                                   deps.purgatory, std::move(*deps.repository_sync),
                                                   std::move(deps.mirror_prs_pr_to_announced_repos), deletion_});
    if (!reevaluation_) {
      // Context copies share the relay slot, so the relay set later is seen.
      auto relay = [context = context_] { return context.get_local_relay(); };
      // Built before the announcement rule, which takes reevaluation_ as a dependency and would
      // otherwise get a null pointer.
      reevaluation_ = std::make_shared<DependentStateReevaluation>(
          DependentStateReevaluation::Dependencies{context_.database, deps.purgatory, *state_policy_, deletion_, relay});
    }
  }
  if (deps.purgatory)
    announcement_policy_.emplace(AnnouncementPolicy::Dependencies{context_.database, deps.config,
                                                                  context_.git_data_path, std::move(deps.purgatory),
                                                                  deletion_, reevaluation_,
                                                                  std::move(deps.private_member)});
  context_.config = std::move(deps.config);
}

std::shared_ptr<RejectedEventsIndex> Nip34WritePolicy::rejected_events_index() const {
  std::shared_lock lock(rejected_events_->mu);
  return rejected_events_->index;
}

void Nip34WritePolicy::set_rejected_events_index(std::shared_ptr<RejectedEventsIndex> index) {
  // Outlives the lock: if this was the last reference, the old index is destroyed after the mutex
  // is released, so its destructor cannot hold up readers or deadlock by calling back into this
  // policy.
  std::shared_ptr<RejectedEventsIndex> previous;
  {
    std::unique_lock lock(rejected_events_->mu);
    previous = std::exchange(rejected_events_->index, std::move(index));
  }
}

bool Nip34WritePolicy::is_blacklisted(const platform::nostr::Event& event, std::string& reason) const {
  // Rebuilt on every call: the list is short and the configuration may be
  // a fresh copy.
  auto list = config::EventBlacklistConfig::from_text(context_.config.event_blacklist);
  if (list.authors.empty()) return false;
  auto found = list.check(platform::nostr::encode_npub(event.pubkey));
  if (!found) return false;
  reason = std::move(*found);
  return true;
}

// Has to mirror the switch in admit_by_rules: a kind given a case of its own there must be listed
// here too, or the two shortcuts would judge it by its references. Kind 30618 gives false and
// waits for its state rule; kind 1 is not listed, gives true and may be decided ahead of its turn.
bool Nip34WritePolicy::takes_related_rule(platform::nostr::Kind kind) {
  switch (kind) {
    case 30617:
    case 30618:
    case 1618:
    case 1619:
    case 5:
    case 62:
    case 0:
    case 10002:
    case 10317: return false;
    default: return true;
  }
}

std::optional<platform::relay::PolicyResult> Nip34WritePolicy::blacklist_refusal(
    const platform::nostr::Event& event) const {
  std::string reason;
  if (!is_blacklisted(event, reason)) return std::nullopt;
  VESK_LOG_DEBUG(kTarget, "Rejected event from blacklisted author",
                 platform::log::field("event", platform::nostr::encode_note(event.id)),
                 platform::log::field("pubkey", event.pubkey.hex()), platform::log::field("reason", reason));
  return platform::relay::policy_refuse("blocked", std::move(reason));
}

// Cannot suspend, so it settles what is known already and answers nullopt for the rest, which
// leaves the event to the judgements that can wait.
std::optional<platform::relay::PolicyResult> Nip34WritePolicy::admit_event_at_once(
    const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint&) {
  const bool related = takes_related_rule(event.kind);
  if (!related && event.kind != 10317) return std::nullopt;
  const bool is_owner = relay_owner_ && *relay_owner_ == event.pubkey;
  if (!is_owner)
    if (auto refused = blacklist_refusal(event)) return refused;
  // Not passing at once is no refusal: the awaited gate in refusal_before_rules has to decide.
  // This holds for the relay owner too, who is spared the blacklist and not the gate.
  if (deletion_ && !deletion_->passes_gate_at_once(event)) return std::nullopt;
  if (event.kind == 10317) {
    VESK_LOG_DEBUG(kTarget, "Accepted kind 10317 user quorl list");
    return platform::relay::policy_accept();
  }
  if (is_owner) {
    VESK_LOG_DEBUG(kTarget, "Accepted event from relay-owner identity");
    return platform::relay::policy_accept();
  }
  if (related_policy_.references_known(event, "Event")) return platform::relay::policy_accept();
  return std::nullopt;
}

// The blacklist comes first because it needs no wait and spares a refused author's event the gate.
// Nullopt means that the kind's rule may go on to judge the event.
boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> Nip34WritePolicy::refusal_before_rules(
    const platform::nostr::Event& event, bool is_owner) {
  if (!is_owner)
    if (auto refused = blacklist_refusal(event)) co_return refused;
  if (deletion_) {
    auto gated = co_await deletion_->gate(event);
    if (gated) co_return std::move(*gated);
  }
  // Past the gate, before the kind's rule: what the tests race a request
  // against.
  if (test_seams::pause_armed(kGatedPause) && !orders_later_admissions(event))
    co_await test_seams::pause_point_async(kGatedPause);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> Nip34WritePolicy::admit_event_ahead(
    const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint&,
    const platform::relay::PendingSaves& earlier) {
  if (!takes_related_rule(event.kind)) co_return std::nullopt;
  // The blacklist is configuration and the gate reads only requests, which
  // order later admissions: their refusals are final here too.
  const bool is_owner = relay_owner_ && *relay_owner_ == event.pubkey;
  if (auto refused = co_await refusal_before_rules(event, is_owner)) co_return refused;
  if (is_owner) {
    VESK_LOG_DEBUG(kTarget, "Accepted event from relay-owner identity");
    co_return platform::relay::policy_accept();
  }
  // The pending saves are handed along so that a version one of them may replace does not count as
  // stored. A missing reference gives nullopt and not a refusal, because one of those saves may
  // yet bring it.
  if (co_await related_policy_.references_stored(event, "Event", earlier)) {
    auto accepted = platform::relay::policy_accept();
    if (test_seams::pause_armed(kAcceptedPause)) co_await pause_if_accepted(event, accepted);
    co_return accepted;
  }
  co_return std::nullopt;
}

// An acceptance with a hold comes back with the section its save door handed out, so the caller
// has to keep the result alive until the event is stored.
boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::admit_event(
    const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender) {
  // A repository event may start a promotion of its identifier (held states
  // judged again, a pass over the repositories a state filled): it comes
  // after the deletion requests in line for that identifier, which wait
  // only for the promotions under way when they lined up. One read of a
  // counter when none is.
  if ((event.kind == 30617 || event.kind == 30618) && deletion_ && deletion_->request_in_line({}))
    if (auto d = platform::nostr::identifier(event)) co_await deletion_->requests_in_line_ended(std::string(*d));
  auto result = co_await admit_judged(event, sender, lifecycle::PromotionStart::AfterRequests);
  co_return co_await through_save_door(event, std::move(result));
}

// Returns without passing the save door, so the caller has to ask for a save section itself before
// it saves, as the promotion hooks do through may_save.
boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::admit_again(
    const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender) {
  // Inside a promotion of the identifier, which the state's place joins;
  // the promotion hooks look at the requests before their own save.
  co_return co_await admit_judged(event, sender, lifecycle::PromotionStart::BesidePromotions);
}

boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::through_save_door(
    const platform::nostr::Event& event, platform::relay::PolicyResult result) {
  auto* accepted = std::get_if<platform::relay::PolicyAccept>(&result);
  if (!accepted || !accepted->hold || !deletion_) co_return result;
  // The cast is unchecked: it relies on the rules reached from admit_by_rules attaching a
  // JudgedHold and no other kind of AcceptHold.
  auto* hold = static_cast<JudgedHold*>(accepted->hold.get());
  // Refs written, not stored yet: what the tests race a request against.
  if (event.kind == 30618 && test_seams::pause_armed(kBeforeSavePause))
    co_await test_seams::pause_point_async(kBeforeSavePause);
  // The ticket dates from before the judgement, so requests recorded while the rule wrote refs are
  // seen here. On a refusal the accepted result is dropped together with its hold; otherwise the
  // section moves into the hold and lasts as long as the result.
  auto door = co_await deletion_->before_judged_save(event, hold->ticket);
  if (door.refusal) co_return std::move(*door.refusal);
  hold->section = std::move(door.section);
  co_return result;
}

boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::admit_judged(
    const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender,
    lifecycle::PromotionStart start) {
  // Read before the rules run, so a request recorded during them shows as a difference. With 4
  // read here and saved_epoch giving 5 afterwards, a held event is looked at again; 4 both times
  // skips that. Without a deletion service both are 0.
  const std::uint64_t epoch = admission_epoch();
  auto result = co_await admit_by_rules(event, sender, start);
  if (test_seams::pause_armed(kAcceptedPause)) co_await pause_if_accepted(event, result);
  // A held event is "saved" into purgatory here, where a request recorded
  // meanwhile may have looked already: the same second look as after a save.
  const auto* answer = std::get_if<platform::relay::PolicyAnswer>(&result);
  // An accepted event is left out because its second look comes around its save. When no request
  // covers the held event, the purgatory answer stands.
  if (answer && answer->prefix == "purgatory" && saved_epoch() != epoch)
    if (auto removed = co_await recheck_saved(event)) result = std::move(*removed);
  co_return result;
}

boost::asio::awaitable<void> Nip34WritePolicy::pause_if_accepted(const platform::nostr::Event& event,
                                                                 const platform::relay::PolicyResult& result) const {
  // Accepted and not stored yet: what the tests race a request against.
  if (std::holds_alternative<platform::relay::PolicyAccept>(result) && !orders_later_admissions(event))
    co_await test_seams::pause_point_async(kAcceptedPause);
}

boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::admit_by_rules(
    const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender,
    lifecycle::PromotionStart start) {
  const bool is_owner = relay_owner_ && *relay_owner_ == event.pubkey;
  if (auto refused = co_await refusal_before_rules(event, is_owner)) co_return std::move(*refused);

  const bool synced = is_synced_sender(sender);

  switch (event.kind) {
    case 30617: {
      auto result = co_await handle_announcement(event);
      co_return result;
    }
    case 30618: {
      PolicyResult result;
      if (state_policy_) result = co_await state_policy_->admit(event, synced, start);
      else if (repository_rules_) result = co_await repository_rules_->handle_state(event, synced);
      else co_return not_available("State event");
      // An accepted state is not stored yet, so the versions it will replace can still be read.
      // The save would take them away: 30618 is an addressable kind, of which one version per
      // author and identifier is kept.
      if (std::holds_alternative<platform::relay::PolicyAccept>(result) && deletion_)
        co_await deletion_->capture_superseded_replaceable_history(event);
      co_return result;
    }
    case 1618:
    case 1619: {
      PolicyResult result;
      if (pr_policy_) result = co_await pr_policy_->admit(event, synced);
      else if (repository_rules_) result = co_await repository_rules_->handle_pull_request(event, synced);
      else co_return not_available("Pull request");
      co_return result;
    }
    case 5: {
      if (!deletion_) co_return not_available("Deletion request");
      auto result = co_await deletion_->handle_deletion(event);
      co_return result;
    }
    case 62: {
      if (!deletion_) co_return not_available("Vanish request");
      auto result = co_await deletion_->handle_vanish(event);
      co_return result;
    }
    case 0:
    case 10002:
      if (is_owner) {
        VESK_LOG_DEBUG(kTarget, "Accepted relay-owner identity event");
        co_return platform::relay::policy_accept();
      }
      co_return participant_index_->admit(event);
    case 10317:
      VESK_LOG_DEBUG(kTarget, "Accepted kind 10317 user quorl list");
      co_return platform::relay::policy_accept();
    default: {
      if (is_owner) {
        VESK_LOG_DEBUG(kTarget, "Accepted event from relay-owner identity");
        co_return platform::relay::policy_accept();
      }
      auto result = co_await related_policy_.handle(event, "Event");
      co_return result;
    }
  }
}

boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> Nip34WritePolicy::recheck_saved(
    const platform::nostr::Event& event) {
  if (!deletion_) co_return std::nullopt;
  auto removed = co_await deletion_->second_look(event);
  co_return removed;
}

// Applies the announcement rule alone. The blacklist and the gate run earlier in admit_by_rules,
// so a direct caller needs to have them behind it. repository_rules_ is no fallback here.
boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::handle_announcement(
    const platform::nostr::Event& event) const {
  if (!announcement_policy_) co_return not_available("Announcement");
  auto result = co_await announcement_policy_->handle(event);
  co_return result;
}

boost::asio::awaitable<platform::relay::PolicyResult> Nip34WritePolicy::handle_related_event(
    const platform::nostr::Event& event, std::string label) const {
  auto result = co_await related_policy_.handle(event, std::move(label));
  co_return result;
}

boost::asio::awaitable<void> Nip34WritePolicy::check_purgatory_state_events_for_identifier(
    std::string identifier) const {
  if (reevaluation_) co_await reevaluation_->check_purgatory_state_events_for_identifier(std::move(identifier));
}

boost::asio::awaitable<void> Nip34WritePolicy::reconcile_stored_state_events_for_identifier(
    std::string identifier) const {
  if (reevaluation_) co_await reevaluation_->reconcile_stored_state_events_for_identifier(std::move(identifier));
}

// Leaves the acceptance and the look at the requests to the caller: the promotion hooks call
// may_save right before this and taken_out_after_save after it.
boost::asio::awaitable<std::expected<SaveOutcome, std::string>> Nip34WritePolicy::save_accepted_event(
    const platform::nostr::Event& event, PersistenceSource source) const {
  auto result = co_await EventPersistence::save_accepted_event(context_.database, event, source);
  co_return result;
}

std::vector<std::string> Nip34WritePolicy::extract_repos_from_pr_event(const platform::nostr::Event& event) {
  return git::sync::pr_repository_names(event.tags);
}

std::string Nip34WritePolicy::debug_string() const {
  return "Nip34WritePolicy { domain: \"" + context_.domain + "\", git_data_path: \"" + context_.git_data_path +
         "\", database: <database> }";
}

}  // namespace vesk::nostr::policy
