#pragma once
// The records of "purgatory-state.json" and their reading and writing.
// Instants are stored as whole-second offsets from the save; converting
// them to and from live entries is the snapshot code's business.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "src/purgatory/entries.hpp"

namespace vesk::purgatory::snapshot {

inline constexpr std::uint32_t kVersion = 1;

struct AnnouncementRecord {
  platform::nostr::Event event;
  std::string identifier;
  platform::nostr::PublicKey owner;
  std::string repo_path;
  std::set<std::string> relays;
  std::uint64_t created_at_offset_secs = 0;
  std::uint64_t expires_at_offset_secs = 0;
};

struct StateRecord {
  platform::nostr::Event event;
  std::string identifier;
  platform::nostr::PublicKey author;
  std::uint64_t created_at_offset_secs = 0;
  std::uint64_t expires_at_offset_secs = 0;
  EventSource source = EventSource::Direct;
};

struct PrRecord {
  std::optional<platform::nostr::Event> event;
  std::string commit;
  std::uint64_t created_at_offset_secs = 0;
  std::uint64_t expires_at_offset_secs = 0;
  EventSource source = EventSource::Direct;
  std::optional<PrsPlaceholderScope> prs_scope;
  std::vector<StandardPrRef> standard_refs;
};

struct Document {
  std::uint32_t version = kVersion;
  std::chrono::system_clock::time_point saved_at;
  std::map<std::string, AnnouncementRecord> announcement_purgatory;
  std::map<std::string, std::vector<StateRecord>> state_events;
  std::map<std::string, PrRecord> pr_events;
  std::map<std::string, std::chrono::system_clock::time_point> expired_events;
};

// Pretty-printed, records in their fixed member order. Fails for a time
// before the Unix epoch or a repository path that is not UTF-8.
platform::Result<std::string> write_document(const Document& doc);

// Reads any member order, the array form of every record, unknown members
// (but not in a time object), and the last of a repeated map key. Refuses a
// missing or repeated record field, a wrong type or out-of-range number.
// The version is not checked here.
platform::Result<Document> parse_document(std::string_view text);

}  // namespace vesk::purgatory::snapshot
