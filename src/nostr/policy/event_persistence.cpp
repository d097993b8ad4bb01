#include "src/nostr/policy/event_persistence.hpp"

#include "platform/base/log.hpp"

namespace vesk::nostr::policy {

std::string_view to_string(PersistenceSource source) {
  switch (source) {
    case PersistenceSource::DirectWritePolicyAcceptance: return "DirectWritePolicyAcceptance";
    case PersistenceSource::RelaySync: return "RelaySync";
    case PersistenceSource::HotCacheReprocess: return "HotCacheReprocess";
  }
  return "unknown";
}

std::string_view to_string(SaveOutcome outcome) {
  switch (outcome) {
    case SaveOutcome::Saved: return "Saved";
    case SaveOutcome::Duplicate: return "Duplicate";
    case SaveOutcome::Replaced: return "Replaced";
  }
  return "unknown";
}

boost::asio::awaitable<std::expected<SaveOutcome, std::string>> EventPersistence::save_accepted_event(
    corvex::SharedCorvex database, platform::nostr::Event event, PersistenceSource source) {
  auto status = co_await database->save_event(event);
  if (!status)
    co_return std::unexpected("Failed to save accepted event " + event.id.hex() + ": " + status.error().display());
  SaveOutcome outcome = SaveOutcome::Saved;
  if (auto reason = status->rejected_reason()) {
    if (*reason == corvex::RejectedReason::Duplicate) outcome = SaveOutcome::Duplicate;
    else if (*reason == corvex::RejectedReason::Replaced) outcome = SaveOutcome::Replaced;
    else
      co_return std::unexpected("Database rejected accepted event " + event.id.hex() + ": " +
                                std::string(corvex::debug_name(*reason)));
  }
  VESK_LOG_DEBUG("vesk_quorl::policy", "Applied accepted event to main database",
                 platform::log::field("event_id", event.id.hex()), platform::log::field("kind", event.kind),
                 platform::log::field("source", to_string(source)), platform::log::field("outcome", to_string(outcome)));
  co_return outcome;
}

}  // namespace vesk::nostr::policy
