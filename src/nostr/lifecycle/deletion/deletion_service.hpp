#pragma once
// Deletion requests (kind 5), requests to vanish (kind 62) and the gate
// every incoming event passes. The main store keeps its own NIP-09 and
// NIP-62 processing switched off, so this service is what honours them:
//   - an accepted request is recorded with its lifecycle in the tombstone
//     store and deletes the stored events it covers (and the events held in
//     purgatory it names) before the relay stores the request itself; an
//     announcement goes with the events only it anchored;
//   - the recorded requests then refuse later copies of what they cover,
//     within their retention windows.
// Everything a request deletes goes through the fail-safe delete path
// (held first, repositories archived first); superseded announcements and
// states are kept in the replaceable-history store, and a deleted active
// version falls back to its predecessor.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/nostr/lifecycle/deletion/cleanup.hpp"
#include "src/nostr/lifecycle/deletion/context.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/nostr/lifecycle/deletion/startup.hpp"
#include "src/nostr/lifecycle/deletion_gate.hpp"
#include "src/nostr/policy/seams.hpp"

namespace vesk::nostr::lifecycle::deletion {

// Refusal texts of the gate; other components compare against them.
inline constexpr std::string_view kDeletedMessage = "this event is deleted";
inline constexpr std::string_view kVanishedMessage = "this pubkey has requested to vanish";

class DeletionService final : public policy::DeletionService, public DeletionGate {
 public:
  explicit DeletionService(DeletionContext context);
  static std::shared_ptr<DeletionService> create(DeletionContext context) {
    return std::make_shared<DeletionService>(std::move(context));
  }

  // Nothing when no recorded request covers the event; "blocked" with one
  // of the two texts above when one does, and that request's use is
  // recorded; "error" when a lookup failed (the gate fails closed).
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> gate(
      const platform::nostr::Event& event) override;
  // Archival mode, or an author known to have sent no request.
  bool passes_gate_at_once(const platform::nostr::Event& event) const override;
  std::uint64_t recorded_requests() const override;
  std::uint64_t recorded_requests_after_save() const override;
  RequestTicket request_ticket() const override;
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> after_judged_save(
      const platform::nostr::Event& event, RequestTicket ticket) override;
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> second_look(
      const platform::nostr::Event& event) override;
  boost::asio::awaitable<SaveDoor> before_judged_save(const platform::nostr::Event& event,
                                                      RequestTicket ticket) override;
  boost::asio::awaitable<PromotionMark> begin_promotion(std::string identifier, PromotionStart start) override;
  bool request_in_line(std::string_view identifier) const override;
  boost::asio::awaitable<void> requests_in_line_ended(std::string identifier) override;
  // The two halves of second_look(): a request covering the event applied
  // again; a state whose repository has no announcement left taken out.
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> remove_if_covered(
      const platform::nostr::Event& event);
  // A request that covers an event saved or about to be saved after it
  // was recorded, applied again: what it takes goes as if the event had
  // been stored before it came.
  boost::asio::awaitable<void> apply_again(platform::nostr::Event request);
  // For an event a request kept from its save: the refs the road wrote for
  // it before (a state's, aligned in its repositories; a pull request's
  // refs/nostr/<id>) go, under the write locks of its repositories.
  boost::asio::awaitable<void> undo_before_save(const platform::nostr::Event& event, std::uint64_t cutoff);
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> remove_if_unanchored(
      const platform::nostr::Event& state);
  // Whether no announcement of the identifier is held or stored (unsure
  // counts as one), so that the deletion of the last took its states.
  boost::asio::awaitable<bool> state_unanchored(const std::string& identifier) const;
  // Whether an announcement a pull request names is held.
  bool pull_request_anchor_held(const platform::nostr::Event& pr) const;
  // Whether the cascade of the announcements deleted so far takes the
  // event, stored or about to be (a state whose repository has no
  // announcement left, a pull request none anchors): the rule of the look
  // after the save, asked before it.
  boost::asio::awaitable<bool> taken_by_cascade(const platform::nostr::Event& event) const;
  // The write lock of one repository, as the cascades take it; none
  // without the lock store.
  boost::asio::awaitable<std::optional<LifecycleWriteGuard>> lock_cascade_scope(RepositoryScope scope) const;
  // After a promoted save only: a pull request that the cascade of its
  // repository's announcements would take now, taken out so.
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> remove_if_orphaned(
      const platform::nostr::Event& pr);
  boost::asio::awaitable<platform::relay::PolicyResult> handle_deletion(const platform::nostr::Event& event) override;
  boost::asio::awaitable<platform::relay::PolicyResult> handle_vanish(const platform::nostr::Event& event) override;

  // Before `event` (an announcement or state) is stored: every stored
  // version it replaces goes into the replaceable-history store. Never
  // refuses the event; problems are logged.
  boost::asio::awaitable<void> capture_superseded_replaceable_history(const platform::nostr::Event& event) override;
  // When `announcement` no longer lists this service and supersedes a
  // stored version that did, the repository served for that version is
  // deleted (fail-safe, holding source "delist"). Never fails: problems are
  // logged.
  boost::asio::awaitable<void> maybe_apply_runtime_delist_deletion(const platform::nostr::Event& announcement) override;
  boost::asio::awaitable<bool> maybe_recover_deleted_repository_for_scope(const platform::nostr::PublicKey& owner,
                                                                          std::string identifier) override;

  // Recovery of a deleted repository (recovery.cpp): under the scope's
  // write lock, its newest archive back into place and its held events back
  // into the main database; consumed records and the archive then go. True
  // when the workflow ran to its end (possibly keeping some records).
  boost::asio::awaitable<bool> recover_deleted_repository_for_scope(platform::nostr::PublicKey owner,
                                                                    std::string identifier);
  // The archive unpacked beside the target, imported into its family and
  // installed as a thin view; into an existing live view only its archived
  // refs/nostr/ refs. True when something was put in place.
  boost::asio::awaitable<platform::Result<bool>> restore_git_archive_to_repo(std::string owner_component,
                                                                             std::string identifier,
                                                                             std::filesystem::path archive);
  // The refs/nostr/ refs of `source` written into `target`. Blocking.
  static platform::Result<bool> restore_archived_nostr_refs(const std::filesystem::path& source,
                                                            const std::filesystem::path& target);
  static std::string owner_directory_component(const platform::nostr::PublicKey& owner);
  // <git>/<owner>/<identifier>.git; none when it would not lie there.
  std::optional<std::filesystem::path> repo_path_for_owner_and_identifier(std::string_view owner_component,
                                                                          std::string_view identifier) const;

  // Held events back into the main database (recovery_events.cpp), one
  // record at a time: the records whose work is done, and those to keep for
  // a later attempt.
  struct RecordSplit {
    std::vector<RecoveryMetadataRecord> to_clean_up;
    std::vector<RecoveryMetadataRecord> to_keep;
  };
  boost::asio::awaitable<RecordSplit> restore_events_from_holding(const std::vector<RecoveryMetadataRecord>& records);
  // refs/nostr/<id> of a restored pull request in every candidate that
  // holds its commit: true when written somewhere (or none is needed).
  boost::asio::awaitable<platform::Result<bool>> restore_pr_git_refs_for_recovered_event(
      const platform::nostr::Event& event);
  // refs/nostr/<id> of a pull request that stays deleted, from every
  // candidate; failures are logged only.
  boost::asio::awaitable<void> cleanup_pr_git_refs_for_tombstoned_event(const platform::nostr::Event& event);
  boost::asio::awaitable<std::set<std::filesystem::path>> pr_target_repo_paths_for_recovery(
      const platform::nostr::Event& event);
  static std::optional<std::string> pr_event_commit(const platform::nostr::Event& event);
  static std::set<std::pair<platform::nostr::PublicKey, std::string>> pr_event_announcement_scopes(
      const platform::nostr::Event& event);
  static std::set<std::string> pr_event_identifiers(const platform::nostr::Event& event);

  // The gate for events stored outside the write policy (the relay owner's
  // identity events): true only when the gate lets the event pass.
  boost::asio::awaitable<platform::Result<bool>> admits(const platform::nostr::Event& event) override;
  boost::asio::awaitable<std::optional<std::string>> refuses_pull_request_ref(
      platform::nostr::EventId id, platform::nostr::PublicKey author,
      std::optional<platform::nostr::Event> known) override;

  // Whether now is past the request's served and gating windows.
  static platform::Result<bool> request_is_expired(const config::Config& config, const RequestLifecycleRecord& record,
                                                   std::uint64_t now);
  // Whether now is still inside the request's served window.
  static platform::Result<bool> request_is_served(const config::Config& config, const RequestLifecycleRecord& record,
                                                  std::uint64_t now);

  // Request expiry (cleanup.cpp): every stored request whose windows ran
  // out leaves the main store, then the tombstone store; orphan metadata
  // goes too. An error only when the requests could not be listed.
  boost::asio::awaitable<platform::Result<RequestCleanupReport>> cleanup_expired_requests(std::uint64_t now);
  // One record, under the tombstone lifecycle lock.
  boost::asio::awaitable<platform::Result<void>> cleanup_one_request(RequestLifecycleRecord record, std::uint64_t now,
                                                                     RequestCleanupReport& report);

  // Start-up reconciliation (startup.cpp, startup_lists.cpp): the stored
  // requests' lifecycles in line with the settings, then the four listing
  // passes. An error only from the request half; the passes log and count.
  boost::asio::awaitable<platform::Result<StartupReport>> run_startup_reconciliation();
  boost::asio::awaitable<platform::Result<RequestLifecycleStartupReport>>
  run_request_lifecycle_startup_reconciliation();
  RequestClassification current_classification(const platform::nostr::Event& request) const;
  // The kind-5 and kind-62 events of the main store, in that order, into
  // `out`.
  boost::asio::awaitable<platform::Result<void>> request_payloads_from_main(
      std::vector<platform::nostr::Event>& out) const;
  boost::asio::awaitable<BlacklistParityReport> run_startup_blacklist_parity_pass();
  boost::asio::awaitable<RestorePassReport> run_startup_blacklist_restore_pass();
  boost::asio::awaitable<WhitelistParityReport> run_startup_whitelist_parity_pass();
  boost::asio::awaitable<RestorePassReport> run_startup_whitelist_restore_pass();

  // The second looks a killed run may have owed (restart_looks.cpp). A road
  // that saves what it judged earlier looks again only after its save, and a
  // kill can come in between: the save is durable, the look is not. So at
  // start, before the server serves, every locally actionable request first
  // seen at or after `since` (unix seconds) is put again to what is stored
  // of what it names, through the same door as after a promoted save.
  boost::asio::awaitable<platform::Result<RequestLooksReport>> look_again_since(std::uint64_t since);
  // The same from the watermark file under the git data directory (the
  // start of the last run whose looks went through; all requests when
  // there is none), which then becomes this start's time. Nothing for an
  // in-memory store, whose requests do not outlive the process; a failure
  // is logged and leaves the watermark for the next start.
  boost::asio::awaitable<void> run_startup_second_looks();

  // Whether a request to vanish names this relay: a "relay" tag holding
  // "ALL_RELAYS" or one of the relay URLs of the service domain.
  bool vanish_targets_this_relay(const platform::nostr::Event& request) const;
  // The relay URLs a service domain answers to: the domain itself when it
  // holds a scheme, else its "wss://" then its "ws://" form; surrounding
  // blanks and trailing '/' removed, unparsable candidates dropped (with a
  // warning), each URL once. None for an empty domain.
  static std::vector<platform::nostr::RelayUrl> relay_url_candidates(std::string_view domain);

  // Records the request's use; an answer to give instead when that failed.
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> mark_vanish_request_used(
      const platform::nostr::Event& request) const;
  // Every held announcement, state and pull-request event of the author
  // created up to `cutoff` leaves purgatory; a held announcement takes its
  // bare repository with it unless a stored announcement serves it.
  boost::asio::awaitable<DeletionOutcome> evict_author_from_purgatory(platform::nostr::PublicKey author,
                                                                      platform::nostr::Timestamp cutoff);

  // "<kind>:<author hex>:<d>" of a replaceable or addressable event.
  static std::optional<std::string> event_coordinate(const platform::nostr::Event& event);

  DeletionPolicy& policy() { return policy_; }
  const DeletionContext& context() const { return context_; }

 private:
  DeletionContext context_;
  DeletionPolicy policy_;
  std::vector<platform::nostr::RelayUrl> relay_urls_;  // of the service domain, fixed at construction

  // The gate's answer, and the request that gave it when one refuses the
  // event (none when a look failed).
  struct GateVerdict {
    std::optional<platform::relay::PolicyResult> refusal;
    std::optional<platform::nostr::Event> request;
  };
  boost::asio::awaitable<GateVerdict> gate_verdict(const platform::nostr::Event& event);

  // Whether a request covers something still stored or held (the
  // disrespector rule of the start-up reconciliation).
  boost::asio::awaitable<platform::Result<bool>> request_target_present(const platform::nostr::Event& request) const;
  // The restore of one holding source's scopes; `whitelist` adds the
  // allow-list test.
  boost::asio::awaitable<RestorePassReport> run_startup_restore_pass(HoldingSource source, bool whitelist);
};

}  // namespace vesk::nostr::lifecycle::deletion
