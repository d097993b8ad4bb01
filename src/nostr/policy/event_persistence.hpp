#pragma once
// Saving events the system admitted outside the relay-server layer (synced,
// promoted out of purgatory, re-processed) into the main event database.
// Notifying live subscribers is the caller's task.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"

namespace vesk::nostr::policy {

enum class PersistenceSource { DirectWritePolicyAcceptance, RelaySync, HotCacheReprocess };
enum class SaveOutcome { Saved, Duplicate, Replaced };

std::string_view to_string(PersistenceSource source);
std::string_view to_string(SaveOutcome outcome);

struct EventPersistence {
  // An error is a message: a storage failure, or a refusal other than
  // duplicate or replaced.
  static boost::asio::awaitable<std::expected<SaveOutcome, std::string>> save_accepted_event(
      corvex::SharedCorvex database, platform::nostr::Event event, PersistenceSource source);
};

}  // namespace vesk::nostr::policy
