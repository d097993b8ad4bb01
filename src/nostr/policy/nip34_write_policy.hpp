#pragma once
// The relay's admission gate: decides for every client or synced event
// whether it is stored, held in purgatory or refused.
//
// Wiring: build the policy with Nip34WritePolicy::create(Nip34WritePolicy::Dependencies{...})
// and hand the shared pointer to the relay as its platform::relay::WritePolicy;
// after the relay exists call set_local_relay().
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/config/config.hpp"
#include "src/nostr/policy/announcement_policy.hpp"
#include "src/nostr/policy/event_persistence.hpp"
#include "src/nostr/policy/participant_index.hpp"
#include "src/nostr/policy/pr_event_policy.hpp"
#include "src/nostr/policy/related_event_policy.hpp"
#include "src/nostr/policy/seams.hpp"
#include "src/nostr/policy/state_policy.hpp"

namespace platform::relay {
class Relay;
}

namespace vesk::nostr::policy {

// What a refused-events entry was refused as.
enum class RefusedEntryType { Announcement, State };

// Refused entries that wait for one (key, identifier): every id recorded
// within its expiry, and the full events still in the hot cache.
struct DependencyCandidates {
  std::vector<platform::nostr::EventId> ids;
  std::vector<platform::nostr::Event> hot_events;
};

// Installed by the sync engine; what refused events wait for.
class RejectedEventsIndex {
 public:
  virtual ~RejectedEventsIndex() = default;
  virtual DependencyCandidates dependency_candidates(const platform::nostr::PublicKey& key,
                                                     std::string_view identifier, RefusedEntryType type) const = 0;
  // Forgets the id in the hot cache, the cold index and the related-event
  // dependencies.
  virtual void remove(const platform::nostr::EventId& id) = 0;
};

// Shared handles of every admission rule; copies share them.
class PolicyContext {
 public:
  config::Config config;
  std::string domain;
  std::string git_data_path;
  corvex::SharedCorvex database;

  void set_local_relay(std::shared_ptr<platform::relay::Relay> relay);
  std::shared_ptr<platform::relay::Relay> get_local_relay() const;

 private:
  // The relay owns this policy, so the slot must not own the relay: a strong
  // link back would keep both alive for ever.
  struct RelaySlot {
    mutable std::shared_mutex mu;
    std::weak_ptr<platform::relay::Relay> relay;  // guarded by mu
  };
  std::shared_ptr<RelaySlot> slot_ = std::make_shared<RelaySlot>();
};

class Nip34WritePolicy final : public platform::relay::WritePolicy {
 public:
  struct Dependencies {
    corvex::SharedCorvex database;
    config::Config config;
    std::string git_data_path;
    // Deletion gate and handlers; without it kinds 5 and 62 are refused with
    // "error" and every event passes the gate.
    std::shared_ptr<DeletionService> deletion;
    // State and pull-request rules; without them those kinds are refused
    // with "error".
    std::shared_ptr<RepositoryRules> repository_rules;
    // Held events; without it announcements are refused with "error".
    std::shared_ptr<HeldEvents> purgatory;
    // Without it, the policy's own re-evaluation over its state rule.
    std::shared_ptr<StateReevaluation> reevaluation;
    // Private mode: whether an author is a member allowed to announce;
    // empty when private mode is off.
    std::function<bool(const platform::nostr::PublicKey&)> private_member;
    // With purgatory, state events and pull requests are judged here;
    // without either they go to repository_rules.
    std::optional<git::sync::RepositorySync> repository_sync;
    std::function<boost::asio::awaitable<void>(std::vector<std::filesystem::path>)> newly_available;
    // Copies a pull request accepted from a contributor repository into the
    // announced repositories. Optional.
    std::function<boost::asio::awaitable<void>(std::filesystem::path, platform::nostr::Event, std::string)>
        mirror_prs_pr_to_announced_repos;
  };

  explicit Nip34WritePolicy(Dependencies deps);
  static std::shared_ptr<Nip34WritePolicy> create(Dependencies deps) {
    return std::make_shared<Nip34WritePolicy>(std::move(deps));
  }

  boost::asio::awaitable<platform::relay::PolicyResult> admit_event(
      const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender) override;
  // The same judgement for a refused event admitted again from inside a
  // promotion (the promotion hooks' re-admissions): without waiting for the
  // deletion requests in line, which wait for that promotion.
  boost::asio::awaitable<platform::relay::PolicyResult> admit_again(const platform::nostr::Event& event,
                                                                    const boost::asio::ip::tcp::endpoint& sender);
  // A user's quorl list is judged by the blacklist and the deletion gate
  // alone, and the gate reads only stored deletion and vanish requests.
  bool admits_ahead_of_saves(const platform::nostr::Event& event) const override { return event.kind == 10317; }
  bool orders_later_admissions(const platform::nostr::Event& event) const override {
    return platform::nostr::is_request_kind(event.kind);
  }
  // A related event is admitted by what it references being stored. Ahead
  // of the session's earlier saves an address or a regular event counts,
  // which those saves can only add to (the requests that take some out
  // order later admissions), and so does a replaceable or addressable
  // version that none of them replaces; an event naming only a version one
  // of them may replace is judged in order.
  bool accepts_ahead_of_saves(const platform::nostr::Event& event) const override {
    return takes_related_rule(event.kind);
  }
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> admit_event_ahead(
      const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender,
      const platform::relay::PendingSaves& earlier) override;
  // The blacklist, the gate when it is known to pass, and then a quorl list
  // or a related event whose reference is known to be stored.
  std::optional<platform::relay::PolicyResult> admit_event_at_once(
      const platform::nostr::Event& event, const boost::asio::ip::tcp::endpoint& sender) override;
  // The deletion service's count of recorded requests; a saved event that
  // saw it move is put to the gate again, and goes when a request covers it.
  std::uint64_t admission_epoch() const override { return deletion_ ? deletion_->recorded_requests() : 0; }
  std::uint64_t saved_epoch() const override { return deletion_ ? deletion_->recorded_requests_after_save() : 0; }
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> recheck_saved(
      const platform::nostr::Event& event) override;
  // The kinds the dispatch of admit_event hands to the related-event rule
  // (its default branch).
  static bool takes_related_rule(platform::nostr::Kind kind);

  void set_local_relay(std::shared_ptr<platform::relay::Relay> relay) { context_.set_local_relay(std::move(relay)); }
  const PolicyContext& context() const { return context_; }
  const std::shared_ptr<ProactiveParticipantAuthorIndex>& participant_index() const { return participant_index_; }
  const std::optional<platform::nostr::PublicKey>& relay_owner() const { return relay_owner_; }

  std::shared_ptr<RejectedEventsIndex> rejected_events_index() const;
  // The deletion service the policy was built with (may be null).
  const std::shared_ptr<DeletionService>& deletion_service() const { return deletion_; }
  void set_rejected_events_index(std::shared_ptr<RejectedEventsIndex> index);

  boost::asio::awaitable<platform::relay::PolicyResult> handle_announcement(const platform::nostr::Event& event) const;
  boost::asio::awaitable<platform::relay::PolicyResult> handle_related_event(const platform::nostr::Event& event,
                                                                             std::string label) const;
  // Re-judging the identifier's held, and re-applying its stored, state
  // events; nothing happens without the state rule.
  boost::asio::awaitable<void> check_purgatory_state_events_for_identifier(std::string identifier) const;
  boost::asio::awaitable<void> reconcile_stored_state_events_for_identifier(std::string identifier) const;

  boost::asio::awaitable<std::expected<SaveOutcome, std::string>> save_accepted_event(
      const platform::nostr::Event& event, PersistenceSource source) const;

  static std::vector<std::string> extract_repos_from_pr_event(const platform::nostr::Event& event);

  // domain, git_data_path and "<database>" only.
  std::string debug_string() const;

 private:
  struct RejectedSlot {
    mutable std::shared_mutex mu;
    std::shared_ptr<RejectedEventsIndex> index;  // guarded by mu
  };

  bool is_blacklisted(const platform::nostr::Event& event, std::string& reason) const;
  // The blacklist's refusal (logged), if any.
  std::optional<platform::relay::PolicyResult> blacklist_refusal(const platform::nostr::Event& event) const;
  // admit_event's decision: the blacklist, the gate, then the kind's rule;
  // `start` is how a state applied at once takes its place in the order of
  // its identifier (StatePolicy::Options::start).
  boost::asio::awaitable<platform::relay::PolicyResult> admit_by_rules(const platform::nostr::Event& event,
                                                                       const boost::asio::ip::tcp::endpoint& sender,
                                                                       lifecycle::PromotionStart start);
  // admit_by_rules with the second look at an event held meanwhile.
  boost::asio::awaitable<platform::relay::PolicyResult> admit_judged(const platform::nostr::Event& event,
                                                                     const boost::asio::ip::tcp::endpoint& sender,
                                                                     lifecycle::PromotionStart start);
  // For an event accepted with refs written for it (a JudgedHold): the
  // look at the requests recorded since it was judged, right before the
  // road saves it (DeletionService::before_judged_save), whose save
  // section the hold keeps; the refusal instead when one took it out.
  boost::asio::awaitable<platform::relay::PolicyResult> through_save_door(const platform::nostr::Event& event,
                                                                          platform::relay::PolicyResult result);
  // The tests' pause between an acceptance and its save (armed only).
  boost::asio::awaitable<void> pause_if_accepted(const platform::nostr::Event& event,
                                                 const platform::relay::PolicyResult& result) const;
  // The blacklist and the deletion gate, which every event passes first.
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> refusal_before_rules(
      const platform::nostr::Event& event, bool is_owner);

  PolicyContext context_;
  RelatedEventPolicy related_policy_;
  std::optional<AnnouncementPolicy> announcement_policy_;
  std::optional<StatePolicy> state_policy_;
  std::optional<PrEventPolicy> pr_policy_;
  std::shared_ptr<StateReevaluation> reevaluation_;
  std::shared_ptr<DeletionService> deletion_;
  std::shared_ptr<RepositoryRules> repository_rules_;
  std::shared_ptr<ProactiveParticipantAuthorIndex> participant_index_;
  std::shared_ptr<RejectedSlot> rejected_events_ = std::make_shared<RejectedSlot>();
  std::optional<platform::nostr::PublicKey> relay_owner_;
};

}  // namespace vesk::nostr::policy
