#pragma once
// The values the purgatory holds: announcements, state events, pull-request
// events and early-push placeholders, the sync queue's retry record, and the
// lifetimes the store operations apply.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::purgatory {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kEntryLifetime{1800};
inline constexpr std::chrono::seconds kFirstFetchDelay{180};
inline constexpr std::chrono::milliseconds kImmediateFetchDelay{500};
inline constexpr std::chrono::seconds kSoftExpiredExtraLife{86400};
inline constexpr std::chrono::seconds kExpiredIdRetention{604800};
inline constexpr std::chrono::seconds kCleanupInterval{60};

// The lifetimes applied: kEntryLifetime and kSoftExpiredExtraLife, or with
// VESK_TEST=1 VESK_TEST_PURGATORY_ENTRY_LIFETIME_MS and
// VESK_TEST_PURGATORY_SOFT_EXPIRED_LIFE_MS, so that an end-to-end test sees
// held events expire.
std::chrono::milliseconds entry_lifetime();
std::chrono::milliseconds soft_expired_life();
// kFirstFetchDelay, or with VESK_TEST=1 VESK_TEST_PURGATORY_FIRST_FETCH_MS.
std::chrono::milliseconds first_fetch_delay();

// How an event reached this server.
enum class EventSource { Direct, Sync };

// A `refs/nostr/<event id>` ref pushed into the owner repository
// "<npub>/<identifier>.git" while its pull-request event was missing.
struct StandardPrRef {
  platform::nostr::PublicKey owner;
  std::string identifier;
  std::string commit;
  friend bool operator==(const StandardPrRef&, const StandardPrRef&) = default;
};

// The contributor repository "prs/<submitter hex>/<identifier>.git" that
// holds a pushed placeholder ref.
struct PrsPlaceholderScope {
  platform::nostr::PublicKey submitter;
  std::string identifier;
  friend bool operator==(const PrsPlaceholderScope&, const PrsPlaceholderScope&) = default;
};

struct PrPurgatoryEntry {
  // Kind 1618 or 1619; absent for a placeholder made by an early push.
  std::optional<platform::nostr::Event> event;
  std::string commit;  // what the pull-request ref must point at
  MonoTime created_at{};
  MonoTime expires_at{};
  EventSource source = EventSource::Direct;
  std::optional<PrsPlaceholderScope> prs_scope;
  std::vector<StandardPrRef> standard_refs;
};

struct AnnouncementPurgatoryEntry {
  platform::nostr::Event event;
  std::string identifier;
  platform::nostr::PublicKey owner;
  // The owner's bare repository view made for the announcement.
  std::filesystem::path repo_path;
  std::set<std::string> relays;
  MonoTime created_at{};
  MonoTime expires_at{};
  // Expired, but kept for a while because its repository is gone.
  bool soft_expired = false;
};

struct StatePurgatoryEntry {
  platform::nostr::Event event;
  std::string identifier;
  platform::nostr::PublicKey author;
  MonoTime created_at{};
  MonoTime expires_at{};
  EventSource source = EventSource::Direct;
};

struct SyncQueueEntry {
  MonoTime next_attempt{};
  std::uint32_t attempts = 0;
  bool in_progress = false;

  // 20 s for the first two attempts, then doubled per attempt, capped at 120 s
  // (with VESK_TEST=1, VESK_TEST_PURGATORY_RETRY_MS in whole seconds, at
  // least one).
  std::chrono::seconds backoff() const;
};

}  // namespace vesk::purgatory
