// Accepting deletion requests and requests to vanish: what they cover is
// deleted from the main store (and from purgatory where the request names
// it) before the relay stores the request, whose presence then gates later
// copies.
#include <algorithm>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::deletion";
constexpr std::size_t kMaxDeletionTargets = 2048;

PolicyResult failure(const std::string& stage, const corvex::Error& error) {
  VESK_LOG_ERROR(kTarget, "Deletion request failed while " + stage, platform::log::field("error", error.display()));
  return platform::relay::policy_refuse("error", "internal error " + stage + ": " + error.display());
}

}  // namespace

asio::awaitable<PolicyResult> DeletionService::handle_deletion(const pn::Event& request) {
  std::size_t target_tags = 0;
  for (const auto& tag : request.tags)
    if (tag.size() >= 2 && (tag[0] == "e" || tag[0] == "a")) ++target_tags;
  if (target_tags > kMaxDeletionTargets) {
    VESK_LOG_WARN(kTarget, "Rejected NIP-09 deletion with too many targets",
                  platform::log::field("event_id", request.id.hex()),
                  platform::log::field("target_tag_count", target_tags),
                  platform::log::field("max", kMaxDeletionTargets));
    co_return platform::relay::policy_refuse("invalid", "too many deletion targets");
  }

  const auto ids = pn::event_id_tags(request.tags);
  // Only the author's own coordinates of replaceable and addressable kinds
  // are deleted; others are ignored (a coordinate of kind 5 would undo the
  // author's earlier requests, one of kind 1 every note).
  std::vector<pn::Coordinate> coordinates;
  for (auto& c : pn::coordinate_tags(request.tags))
    if (c.pubkey == request.pubkey && (pn::is_replaceable(c.kind) || pn::is_addressable(c.kind)))
      coordinates.push_back(std::move(c));

  // A stored target of another author refuses the request whole rather
  // than half applying it. Requests themselves are not undone by a later
  // request: deleting one would let what it deleted come back.
  std::vector<pn::EventId> doomed;
  for (const auto& id : ids) {
    auto stored = co_await context_.database->event_by_id(id);
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Database lookup failed during deletion validation",
                    platform::log::field("error", stored.error().display()));
      co_return platform::relay::policy_refuse("error", "internal error: " + stored.error().display());
    }
    if (*stored && (*stored)->pubkey != request.pubkey) {
      VESK_LOG_WARN(kTarget, "Rejected invalid NIP-09 deletion: target authored by another pubkey",
                    platform::log::field("deleter", request.pubkey.hex()),
                    platform::log::field("target_author", (*stored)->pubkey.hex()),
                    platform::log::field("target_id", id.hex()));
      co_return platform::relay::policy_refuse("invalid", "cannot delete event authored by another pubkey");
    }
    if (*stored && ((*stored)->kind == pn::kinds::kDeletion || (*stored)->kind == pn::kinds::kRequestToVanish)) continue;
    doomed.push_back(id);
  }

  if (context_.config.deletion_request_disrespector) {
    // Archival mode: the request is stored, its targets stay.
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored NIP-09 deletion request without applying it",
                  platform::log::field("event_id", request.id.hex()));
    co_return platform::relay::policy_accept();
  }

  if (!doomed.empty()) {
    pn::Filter own;
    own.add_author(request.pubkey).with_until(request.created_at);
    for (const auto& id : doomed) own.add_id(id);
    auto deleted = co_await context_.database->delete_events(std::move(own));
    if (!deleted) co_return failure("deleting named events", deleted.error());
  }
  for (const auto& c : coordinates) {
    pn::Filter versions;
    versions.add_kind(c.kind).add_author(request.pubkey).with_until(request.created_at);
    if (pn::is_addressable(c.kind)) versions.add_tag('d', c.identifier);
    auto deleted = co_await context_.database->delete_events(std::move(versions));
    if (!deleted) co_return failure("deleting named coordinates", deleted.error());
  }
  std::size_t released = 0;
  if (context_.purgatory) {
    // Held events must not come back through a later promotion.
    released = context_.purgatory->remove_held_if([&](const pn::Event& e) {
      if (e.pubkey != request.pubkey || e.created_at > request.created_at) return false;
      if (std::find(doomed.begin(), doomed.end(), e.id) != doomed.end()) return true;
      auto c = pn::coordinate(e);
      return c && std::find(coordinates.begin(), coordinates.end(), *c) != coordinates.end();
    });
  }

  VESK_LOG_INFO(kTarget, "Applied deletion request", platform::log::field("event_id", request.id.hex()),
                platform::log::field("ids", ids.size()), platform::log::field("coordinates", coordinates.size()),
                platform::log::field("purgatory_removed", released));
  co_return platform::relay::policy_accept();
}

asio::awaitable<PolicyResult> DeletionService::handle_vanish(const pn::Event& request) {
  if (!vanish_targets_this_relay(request))
    co_return platform::relay::policy_refuse("invalid", "request to vanish does not name this relay");
  if (context_.config.deletion_request_disrespector) {
    VESK_LOG_INFO(kTarget, "Disrespector mode: stored request to vanish without applying it",
                  platform::log::field("event_id", request.id.hex()));
    co_return platform::relay::policy_accept();
  }

  pn::Filter own;
  own.add_author(request.pubkey).with_until(request.created_at);
  auto deleted = co_await context_.database->delete_events(std::move(own));
  if (!deleted) co_return failure("deleting the author's events", deleted.error());
  // Gift wraps addressed to the author go with them.
  pn::Filter wraps;
  wraps.add_kind(pn::kinds::kGiftWrap).add_tag('p', request.pubkey.hex()).with_until(request.created_at);
  deleted = co_await context_.database->delete_events(std::move(wraps));
  if (!deleted) co_return failure("deleting gift wraps to the author", deleted.error());
  if (context_.purgatory)
    context_.purgatory->remove_held_if([&](const pn::Event& e) {
      return e.pubkey == request.pubkey && e.created_at <= request.created_at;
    });

  VESK_LOG_INFO(kTarget, "Applied request to vanish", platform::log::field("event_id", request.id.hex()),
                platform::log::field("pubkey", request.pubkey.hex()));
  co_return platform::relay::policy_accept();
}

asio::awaitable<void> DeletionService::capture_superseded_replaceable_history(const pn::Event&) { co_return; }

asio::awaitable<void> DeletionService::maybe_apply_runtime_delist_deletion(const pn::Event&) { co_return; }

asio::awaitable<bool> DeletionService::maybe_recover_deleted_repository_for_scope(const pn::PublicKey&, std::string) {
  // Nothing is ever archived here, so there is nothing to restore.
  co_return false;
}

}  // namespace vesk::nostr::lifecycle::deletion
