#pragma once
// What the two halves of the tombstone store (single requests, batch reads)
// share; not for other callers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvex/error.hpp"
#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "src/nostr/lifecycle/tombstones.hpp"

namespace vesk::nostr::lifecycle::tombstones_detail {

inline constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::tombstones";

// "<what>: <database error>".
std::unexpected<platform::Error> database_failure(std::string what, const corvex::Error& error);
// {kinds: [9907]}.
platform::nostr::Filter metadata_filter();
// The request a metadata event names: its first `e` value as an event id.
std::optional<platform::nostr::EventId> named_request(const platform::nostr::Event& metadata);
// By request id, ascending.
void sort_records(Tombstones::Records& records);

}  // namespace vesk::nostr::lifecycle::tombstones_detail
