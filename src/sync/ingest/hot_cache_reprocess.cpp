// Refused announcements and state events that the hot cache still holds in
// full, judged again once what they waited for was stored: each run is a
// complete pipeline run, its outcome is logged, what now waits for git data
// is queued for the fetch, and settled entries leave the index.
#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/nostr/tags.hpp"
#include "src/git/repo_paths.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

// The repository whose git data a held event waits for: a state event's
// first "d" tag (none when it has no value), a pull request's repository.
std::optional<std::string> held_repository_identifier(const pn::Event& event) {
  if (event.kind == 30618) {
    auto id = pn::identifier(event);
    if (!id) return std::nullopt;
    return std::string(*id);
  }
  if (event.kind == 1618 || event.kind == 1619) return git::sync::extract_identifier_from_pr_event(event.tags);
  return std::nullopt;
}

void log_outcome(const ProcessResult& result, std::string_view label, const pn::Event& event, const std::string& key,
                 const std::string& identifier) {
  const std::string id = event.id.hex();
  switch (result.kind()) {
    case ProcessResult::Kind::Saved:
      VESK_LOG_INFO(kTarget, fmt::format("{} accepted on re-processing", label), lg::field("event_id", id),
                    lg::field("pubkey", key), lg::field("identifier", identifier));
      return;
    case ProcessResult::Kind::Duplicate:
      VESK_LOG_DEBUG(kTarget, fmt::format("{} already exists (duplicate)", label), lg::field("event_id", id));
      return;
    case ProcessResult::Kind::Purgatory:
      VESK_LOG_DEBUG(kTarget, fmt::format("{} added to purgatory (waiting for git data)", label),
                     lg::field("event_id", id));
      return;
    case ProcessResult::Kind::Tombstoned:
      VESK_LOG_DEBUG(kTarget, fmt::format("{} remains absent under deletion semantics", label),
                     lg::field("event_id", id));
      return;
    case ProcessResult::Kind::Rejected:
    case ProcessResult::Kind::PersistenceError:
      VESK_LOG_WARN(kTarget, fmt::format("{} still rejected on re-processing", label), lg::field("event_id", id),
                    lg::field("pubkey", key), lg::field("identifier", identifier));
      return;
  }
}

}  // namespace

asio::awaitable<void> SyncManager::reprocess_events_from_hot_cache(std::vector<pn::Event> events, std::string label,
                                                                   pn::PublicKey key, std::string identifier,
                                                                   const std::string& source_relay,
                                                                   const IngestHandles& handles) {
  // Hot-cache events passed the pipeline's door check when they were
  // refused, or were verified when restored from the cache file.
  IngestHandles nested = handles;
  nested.road_verified = true;
  const std::string key_hex = key.hex();
  for (const pn::Event& event : events) {
    VESK_LOG_INFO(kTarget, fmt::format("Re-processing {} from hot cache", label), lg::field("event_id", event.id.hex()),
                  lg::field("pubkey", key_hex), lg::field("identifier", identifier), lg::field("context", label));
    // Its own frame: the pipeline may come back here for what this event
    // was waiting for.
    auto result =
        co_await process_event_static(source_relay, event, nested, PersistenceSource::HotCacheReprocess);
    log_outcome(result, label, event, key_hex, identifier);
    if (result.newly_held() && handles.purgatory) {
      if (auto repository = held_repository_identifier(event)) handles.purgatory->enqueue_sync_immediate(*repository);
    }
    // After the run: an entry the run recorded afresh goes as well.
    if (result.settles_refused_entry() && handles.index) handles.index->remove(event.id);
  }
}

}  // namespace vesk::sync
