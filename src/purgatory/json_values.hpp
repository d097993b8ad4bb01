#pragma once
// The JSON form of the values every state file shares (the purgatory
// snapshot, the refused-events cache, migration journals, queued integrity
// requests). Files are written with platform::json::pretty.
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"
#include "src/purgatory/entries.hpp"

namespace vesk::purgatory::json {

namespace bj = boost::json;

// {"secs_since_epoch", "nanos_since_epoch"}; instants before 1970 fail.
platform::Result<bj::value> system_time_to_json(std::chrono::system_clock::time_point t);
platform::Result<std::chrono::system_clock::time_point> system_time_from_json(const bj::value& v);

bj::value event_source_to_json(EventSource s);
// "Direct" / "Sync", or the same name as the only key of an object whose
// value is null.
platform::Result<EventSource> event_source_from_json(const bj::value& v);

// Fails for a path that is not valid UTF-8.
platform::Result<bj::value> path_to_json(const std::filesystem::path& p);
platform::Result<std::filesystem::path> path_from_json(const bj::value& v);

bj::value public_key_to_json(const platform::nostr::PublicKey& k);
platform::Result<platform::nostr::PublicKey> public_key_from_json(const bj::value& v);

bj::value standard_pr_ref_to_json(const StandardPrRef& r);
platform::Result<StandardPrRef> standard_pr_ref_from_json(const bj::value& v);

// Absent scope is null.
bj::value prs_scope_to_json(const std::optional<PrsPlaceholderScope>& s);
platform::Result<std::optional<PrsPlaceholderScope>> prs_scope_from_json(const bj::value& v);

}  // namespace vesk::purgatory::json
