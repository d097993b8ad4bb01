#pragma once
// Synced-event ingestion: every event another relay delivers, whatever the
// road, gets the treatment a local client's event gets (existence check,
// the write policy, the save, delivery to live subscribers) and what only
// sync needs on top: refused announcements, state events and related events
// are remembered, and re-judged once what they waited for is stored.
//
// The entry points are static members of SyncManager (sync_manager.hpp):
// they read no manager state, so per-relay tasks run them without the
// manager's lock. This header holds what they take.
#include <memory>

#include "corvex/corvex.hpp"
#include "src/nostr/policy/event_persistence.hpp"
#include "src/sync/ingest/process_result.hpp"

namespace platform::relay {
class Relay;
class WritePolicy;
}  // namespace platform::relay
namespace vesk::purgatory {
class Purgatory;
}

namespace vesk::sync {

class RejectedEventsIndex;

// The shared handles one run works with.
struct IngestHandles {
  // The main event store; the pipeline saves into it.
  corvex::SharedCorvex database;
  // The admission policy (the server's Nip34WritePolicy).
  std::shared_ptr<platform::relay::WritePolicy> policy;
  // Live subscribers of this server's own relay; empty: nobody to notify.
  std::shared_ptr<platform::relay::Relay> local_relay;
  std::shared_ptr<RejectedEventsIndex> index;
  // The purgatory the policy holds, for the git fetch of events it took in
  // and to pass over copies of events it holds; empty: no fetch is queued.
  std::shared_ptr<purgatory::Purgatory> purgatory;
  // The road has checked the id and signature of every event it hands over
  // (a pool connection with verify_events, the cache-file restore). Left
  // false, the pipeline checks each event before the policy sees it.
  bool road_verified = false;
};

using PersistenceSource = nostr::policy::PersistenceSource;

// The most related events one accepted event re-judges.
inline constexpr std::size_t kRelatedClosureLimit = 512;

}  // namespace vesk::sync
