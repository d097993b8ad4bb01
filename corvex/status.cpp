#include "corvex/corvex.hpp"

namespace corvex {

boost::asio::awaitable<std::vector<Result<SaveEventStatus>>> Corvex::save_events(
    std::vector<std::shared_ptr<const platform::nostr::Event>> events) {
  std::vector<Result<SaveEventStatus>> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(co_await save_event(*e));
  co_return out;
}

boost::asio::awaitable<Result<void>> Corvex::query_encoded(platform::nostr::Filter filter, std::string prefix,
                                                           EncodedEvents& out) {
  out.clear();
  auto events = co_await query(std::move(filter));
  if (!events) co_return fail(events.error());
  out.reserve(events->size());
  for (const auto& e : *events) {
    EncodedEvent m{e.id, prefix};
    e.append_json(m.message);
    m.message += ']';
    out.push_back(std::move(m));
  }
  co_return Result<void>{};
}

std::string_view debug_name(RejectedReason reason) {
  switch (reason) {
    case RejectedReason::Ephemeral: return "Ephemeral";
    case RejectedReason::Duplicate: return "Duplicate";
    case RejectedReason::Deleted: return "Deleted";
    case RejectedReason::Expired: return "Expired";
    case RejectedReason::Replaced: return "Replaced";
    case RejectedReason::InvalidDelete: return "InvalidDelete";
    case RejectedReason::Vanished: return "Vanished";
    case RejectedReason::Other: return "Other";
  }
  return "Other";
}

std::string_view debug_name(DatabaseEventStatus status) {
  switch (status) {
    case DatabaseEventStatus::Stored: return "Stored";
    case DatabaseEventStatus::Deleted: return "Deleted";
    case DatabaseEventStatus::Absent: return "Absent";
  }
  return "Absent";
}

std::string SaveEventStatus::debug() const {
  if (!reason_) return "Success";
  return "Rejected(" + std::string(debug_name(*reason_)) + ")";
}

}  // namespace corvex
