#pragma once
// The holding store: where every event waits, before the deletion lifecycle
// removes it from the main database, so that the deletion can be undone
// within a retention window. It holds a copy of each deleted ("held")
// event and one signed kind-9905 record per copy (why, when, for which
// repository it was held, and where the repository's archive lies, relative
// to the archive root).
//
// Held copies are users' events, and a user may publish a kind-9905 event
// of their own. Only the store's own records count as records: they are
// signed with the store's key, which is kept in an owner-only file in the
// holding directory so that records stay valid across restarts. A held
// user event of that kind is only ever a held copy.
//
// The store has no lock of its own; callers serialise repository work with
// the repository lifecycle locks.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"

namespace vesk::nostr::lifecycle {

inline constexpr platform::nostr::Kind kHoldingMetadataKind = 9905;
// The key file of the LMDB store, in its directory.
inline constexpr std::string_view kHoldingKeyFile = ".holding-key.nsec";

enum class HoldingSource : std::uint8_t {
  Nip09 = 0,      // a deletion request
  Nip62 = 1,      // a request to vanish
  Blacklist = 2,  // de-listed by the block list
  Whitelist = 3,  // de-listed: the allow list no longer admits the repository
  // De-listed by its owner: a newer announcement stopped naming this
  // service. Kept apart from Whitelist so that only a new announcement that
  // lists this service again brings it back, never a restart.
  Delist = 4,
};
// "nip09", "nip62", "blacklist", "whitelist", "delist".
std::string_view to_string(HoldingSource source);
std::optional<HoldingSource> parse_holding_source_text(std::string_view text);

// What a deletion knows about one held event.
struct HoldingMetadata {
  std::optional<std::string> coordinate;    // "30617:<owner hex>:<identifier>"
  std::optional<std::string> identifier;
  std::optional<std::string> owner_pubkey;  // 64 lowercase hex digits
  // Relative to the archive root, and the archive's creation time.
  std::optional<std::pair<std::string, std::uint64_t>> archive;
  std::uint64_t deleted_at = 0;
  HoldingSource source = HoldingSource::Nip09;
};

// The owner (lowercase hex) and identifier of one repository.
using RecoveryScope = RepositoryScope;

// One recoverable record of a scope.
struct RecoveryMetadataRecord {
  std::optional<std::string> archive_path;  // as stored (relative)
  platform::nostr::EventId metadata_event_id;
  std::optional<platform::nostr::EventId> archived_event_id;
  friend bool operator==(const RecoveryMetadataRecord&, const RecoveryMetadataRecord&) = default;
};

struct RecordDeletion {
  bool metadata_deleted = false;
  bool payload_deleted = false;
  friend bool operator==(const RecordDeletion&, const RecordDeletion&) = default;
};

// One record selected for expiry.
struct ExpiredMetadataRecord {
  std::optional<std::string> archive_path;  // as stored (relative)
  std::optional<RecoveryScope> scope;
  platform::nostr::EventId metadata_event_id;
  std::optional<platform::nostr::EventId> archived_event_id;
};

struct HoldingCleanupReport {
  std::uint64_t examined = 0, expired = 0, metadata_deleted = 0, archived_events_deleted = 0,
                archive_files_deleted = 0;
  friend bool operator==(const HoldingCleanupReport&, const HoldingCleanupReport&) = default;
};

struct ManualEjectionReport {
  std::uint64_t records_matched = 0, metadata_deleted = 0, payload_deleted = 0, archive_files_deleted = 0;
  friend bool operator==(const ManualEjectionReport&, const ManualEjectionReport&) = default;
};

class RepositoryLifecycleLocks;

// Copies share the database and the keys.
class HoldingStore {
 public:
  // The directory "holding" under the relay data path as an LMDB event
  // database, with its key file (created on first open); archives under
  // <git data path>/.archive (not created here).
  static boost::asio::awaitable<platform::Result<HoldingStore>> open_lmdb(std::filesystem::path relay_data_path,
                                                                          std::filesystem::path git_data_path);
  // An empty in-memory store with a fresh key and no archive root.
  static HoldingStore in_memory();
  // Over a database the caller opened (its NIP-09 and NIP-62 processing off).
  HoldingStore(corvex::SharedCorvex db, platform::nostr::Keys keys, std::optional<std::filesystem::path> archive_root);
  // An empty in-memory store (results that cross co_spawn need a default).
  HoldingStore() : HoldingStore(in_memory()) {}

  const corvex::SharedCorvex& database() const { return db_; }
  const std::optional<std::filesystem::path>& archive_root() const { return archive_root_; }
  const platform::nostr::PublicKey& record_author() const { return keys_->public_key(); }

  // Holds a copy of `event` and writes its record. A second hold of the same
  // event writes a second record.
  boost::asio::awaitable<platform::Result<void>> archive_event(platform::nostr::Event event, HoldingMetadata metadata);
  boost::asio::awaitable<platform::Result<std::optional<platform::nostr::Event>>> archived_event(
      platform::nostr::EventId id) const;

  // Whether the event is one of this store's records: kind 9905 by its key.
  bool is_own_record(const platform::nostr::Event& event) const;
  // Every record of this store (query order).
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> records() const;

  // The scopes with a record of `source` deleted after now - retention,
  // each once, sorted by owner then identifier. A failed read logs and
  // gives nothing.
  boost::asio::awaitable<std::vector<RecoveryScope>> eligible_recovery_scopes_by_source(
      HoldingSource source, std::chrono::seconds retention, std::uint64_t now) const;
  // The records of `scope` deleted after now - retention, in query order.
  boost::asio::awaitable<std::vector<RecoveryMetadataRecord>> eligible_recovery_records(
      RecoveryScope scope, std::chrono::seconds retention, std::uint64_t now) const;
  // Deletes the held copy (when the record names one) and then the record.
  boost::asio::awaitable<platform::Result<RecordDeletion>> delete_recovery_record(RecoveryMetadataRecord record) const;

  // Removes for good every record deleted at least `retention` before `now`:
  // its archive file, its held event, then the record, each record under
  // its scope's write lock when `locks` is given.
  boost::asio::awaitable<platform::Result<HoldingCleanupReport>> cleanup_expired_inner(
      std::chrono::seconds retention, std::uint64_t now, RepositoryLifecycleLocks* locks) const;
  // Removes for good everything held of one repository, under its write
  // lock when `locks` is given. Archive files go before the records that
  // name them; a file that cannot be removed keeps its records and fails
  // the ejection, so that no file is left without a record naming it.
  boost::asio::awaitable<platform::Result<ManualEjectionReport>> manual_eject_repository_inner(
      std::string owner_hex, std::string identifier, RepositoryLifecycleLocks* locks) const;

  // The archive file of a stored relative path under the archive root; none
  // without a root, for an absolute path and for one that climbs out.
  std::optional<std::filesystem::path> resolve_archive_path(std::string_view relative) const;
  std::optional<std::filesystem::path> archive_absolute_path(std::string_view relative) const {
    return resolve_archive_path(relative);
  }

  static bool metadata_matches_recovery_scope(const platform::nostr::Event& metadata, std::string_view owner,
                                              std::string_view identifier);
  static std::optional<HoldingSource> parse_holding_source(const platform::nostr::Event& metadata);
  static std::optional<std::uint64_t> parse_holding_deleted_at(const platform::nostr::Event& metadata);
  static std::optional<platform::nostr::EventId> parse_archived_event_id(const platform::nostr::Event& metadata);
  static std::optional<std::string> parse_archive_relative_path(const platform::nostr::Event& metadata);
  static std::optional<RecoveryScope> parse_recovery_scope(const platform::nostr::Event& metadata);
  // The record's tags, in their fixed order.
  static platform::nostr::Tags metadata_tags(const platform::nostr::EventId& held, const HoldingMetadata& metadata);

 private:
  // The records deleted after now - retention; a failed read is logged as
  // `failure` and gives none.
  boost::asio::awaitable<std::vector<platform::nostr::Event>> records_deleted_after_retention_cutoff(
      std::chrono::seconds retention, std::uint64_t now, std::string_view failure) const;

  corvex::SharedCorvex db_;
  std::shared_ptr<const platform::nostr::Keys> keys_;
  std::optional<std::filesystem::path> archive_root_;
};

// The key of the holding directory `dir`: read from its key file, or
// generated and written there (mode 0600) when the file does not exist.
platform::Result<platform::nostr::Keys> load_or_create_holding_key(const std::filesystem::path& dir);

}  // namespace vesk::nostr::lifecycle
