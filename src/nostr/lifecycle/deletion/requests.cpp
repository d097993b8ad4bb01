// Accepting deletion requests and requests to vanish: what they cover is
// deleted from the main store through the fail-safe delete path (and from
// purgatory where the request names it) before the relay stores the
// request, whose presence then gates later copies.
#include <algorithm>
#include <set>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::deletion";

void log_outcome(std::string_view message, const pn::Event& request, const DeletionOutcome& outcome) {
  VESK_LOG_INFO(kTarget, message, field("event_id", request.id.hex()),
                field("main_db_deleted", outcome.main_db_deleted), field("purgatory_removed", outcome.purgatory_removed),
                field("skipped", outcome.skipped), field("failures", outcome.failures));
}

}  // namespace

asio::awaitable<PolicyResult> DeletionService::handle_deletion(const pn::Event& request) {
  pn::Event copy = request;
  auto result = co_await policy_.handle(std::move(copy));
  co_return result;
}

asio::awaitable<PolicyResult> DeletionService::handle_vanish(const pn::Event& request) {
  if (!vanish_targets_this_relay(request))
    co_return platform::relay::policy_refuse("invalid", "request to vanish does not name this relay");
  // Recorded first: the recorded request is what gates the author's later
  // copies.
  if (!context_.tombstones) co_return platform::relay::policy_refuse(
      "error", "internal error recording deletion lifecycle: no tombstone store");
  {
    const auto classification = context_.config.deletion_request_disrespector
                                    ? RequestClassification::Disrespector
                                    : RequestClassification::LocallyActionable;
    auto guard = co_await context_.tombstones->lock_lifecycle();
    auto lifecycle = co_await context_.tombstones->lifecycle_for_request_result(request.id);
    if (!lifecycle)
      co_return platform::relay::policy_refuse(
          "error", "internal error reading deletion lifecycle: " + lifecycle.error().display());
    if (*lifecycle) {
      auto deadline = served_deadline(context_.config, **lifecycle);
      if (!deadline)
        co_return platform::relay::policy_refuse(
            "error", "internal error evaluating deletion lifecycle retention: " + deadline.error().display());
      if (unix_now() >= *deadline)
        co_return PolicyResult{platform::relay::PolicyAnswer{
            "deletion request is no longer served; it will be re-served when used to reject an in-scope event",
            "duplicate", true}};
    }
    auto recorded = co_await context_.tombstones->record_request_locked(request, unix_now(), classification);
    if (!recorded)
      co_return platform::relay::policy_refuse(
          "error", "internal error recording deletion lifecycle: " + recorded.error().display());
  }
  if (context_.config.deletion_request_disrespector) {
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored request to vanish without applying it",
                  field("event_id", request.id.hex()));
    co_return platform::relay::policy_accept();
  }

  // The author's repositories are locked while they are archived and go.
  std::vector<LifecycleWriteGuard> locks;
  if (context_.repository_lifecycle) {
    pn::Filter announcements;
    announcements.add_kind(30617).add_author(request.pubkey).with_until(request.created_at);
    auto found = co_await context_.database->query(std::move(announcements));
    if (!found) {
      VESK_LOG_WARN(kTarget, "Failed to read the author's repositories before vanishing",
                    field("error", found.error().display()), field("event_id", request.id.hex()));
      co_return platform::relay::policy_refuse("error", "internal error reading the author's repositories: " +
                                                            found.error().display());
    }
    std::vector<RepositoryScope> scopes;
    for (const auto& e : *found)
      if (auto d = identifier_from_event(e)) scopes.push_back(RepositoryScope{request.pubkey.hex(), *d});
    if (!scopes.empty()) {
      auto taken = co_await context_.repository_lifecycle->write_repositories(std::move(scopes));
      locks = std::move(taken);
    }
  }

  DeletionOutcome outcome;
  ArchivedIds archived;
  HoldingMetadata holding;
  holding.deleted_at = request.created_at;
  holding.source = HoldingSource::Nip62;
  pn::Filter own;
  own.add_author(request.pubkey).with_until(request.created_at);
  std::string reason = "NIP-62 vanish remaining author-event deletion";
  HoldingMetadata own_holding = holding;
  auto step = co_await policy_.archive_and_delete_filter(std::move(own), std::move(own_holding), archived,
                                                         std::move(reason));
  outcome += step;
  // Gift wraps addressed to the author go with them.
  pn::Filter wraps;
  wraps.add_kind(pn::kinds::kGiftWrap).add_tag('p', request.pubkey.hex()).with_until(request.created_at);
  reason = "NIP-62 vanish remaining author-event deletion";
  step = co_await policy_.archive_and_delete_filter(std::move(wraps), std::move(holding), archived, std::move(reason));
  outcome += step;
  if (context_.purgatory)
    outcome.purgatory_removed = context_.purgatory->remove_held_if([&](const pn::Event& e) {
      return e.pubkey == request.pubkey && e.created_at <= request.created_at;
    });

  locks.clear();
  if (outcome.main_db_deleted != 0 || outcome.purgatory_removed != 0) {
    auto marked = co_await context_.tombstones->mark_request_used(request.id, unix_now());
    if (!marked)
      co_return platform::relay::policy_refuse(
          "error", "internal error updating deletion lifecycle: " + marked.error().display());
  }
  log_outcome("Applied request to vanish", request, outcome);
  co_return platform::relay::policy_accept();
}

asio::awaitable<void> DeletionService::maybe_apply_runtime_delist_deletion(const pn::Event&) { co_return; }

asio::awaitable<bool> DeletionService::maybe_recover_deleted_repository_for_scope(const pn::PublicKey& owner,
                                                                                std::string identifier) {
  auto recovered = co_await recover_deleted_repository_for_scope(owner, std::move(identifier));
  co_return recovered;
}

}  // namespace vesk::nostr::lifecycle::deletion
