#pragma once
// The replaceable-history store: the versions of repository announcements
// (30617) and state events (30618) that a newer version replaced in the main
// database, so that deleting the active version can fall back to the one
// before it. Each superseded event is kept unchanged, beside a signed
// kind-9906 record of when, by what and for which coordinate it was
// replaced.
//
// The capture of superseded versions is its only writer and the rollback of
// a deleted active version its only reader. The database's own replaceable
// rules apply inside it: a newer superseded version of a coordinate drops
// the older one, so a record may name a payload that is gone.
//
// The signing key is fresh at every open; no read filters records by author.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace vesk::nostr::lifecycle {

inline constexpr platform::nostr::Kind kHistoryMetadataKind = 9906;

// One history record as the rollback reads it.
struct SupersededRecord {
  std::uint64_t superseded_at = 0;  // the superseded event's created_at (else the record's)
  std::optional<std::uint64_t> captured_at;
  std::optional<std::string> coordinate;
  platform::nostr::EventId metadata_event_id;
  std::optional<platform::nostr::EventId> superseded_event_id;
  std::optional<platform::nostr::EventId> replaced_by;
  friend bool operator==(const SupersededRecord&, const SupersededRecord&) = default;
};

// Copies share the database and the keys.
class ReplaceableHistoryStore {
 public:
  // The directory "replaceable-history" under the relay data path as an LMDB
  // event database (NIP-09 and NIP-62 processing off).
  static boost::asio::awaitable<platform::Result<ReplaceableHistoryStore>> open_lmdb(
      std::filesystem::path relay_data_path);
  // An empty in-memory store; nothing survives a restart.
  static ReplaceableHistoryStore in_memory();
  explicit ReplaceableHistoryStore(corvex::SharedCorvex db);
  ReplaceableHistoryStore() : ReplaceableHistoryStore(in_memory()) {}

  const corvex::SharedCorvex& database() const { return db_; }

  // Keeps `superseded` and writes its record; the two saves are independent
  // (a failed record leaves the payload stored). Any save status counts as
  // stored.
  boost::asio::awaitable<platform::Result<void>> archive_superseded_event(platform::nostr::Event superseded,
                                                                          platform::nostr::EventId replaced_by,
                                                                          std::string coordinate);
  boost::asio::awaitable<platform::Result<std::optional<platform::nostr::Event>>> event_by_id(
      platform::nostr::EventId id) const;
  // The newest version of `coordinate` created at or before `cutoff`
  // (greater superseded_at; then records with an id first, smaller id
  // first; then greater captured_at; then greater record id). A failed read
  // is logged and answers none.
  boost::asio::awaitable<std::optional<SupersededRecord>> latest_superseded_before(std::string coordinate,
                                                                                   std::uint64_t cutoff) const;
  // The records of `coordinate` whose superseded_at is at most `cutoff`, in
  // query order.
  boost::asio::awaitable<std::vector<SupersededRecord>> superseded_records_for_coordinate_before(
      std::string coordinate, std::uint64_t cutoff) const;

  // The record's tags, in their fixed order.
  static platform::nostr::Tags metadata_tags(const platform::nostr::Event& superseded,
                                             const platform::nostr::EventId& replaced_by,
                                             std::string_view coordinate, std::uint64_t captured_at);
  static SupersededRecord parse_record(const platform::nostr::Event& metadata);

 private:
  corvex::SharedCorvex db_;
  std::shared_ptr<const platform::nostr::Keys> keys_;
};

// The first tag named `name` with a value, parsed as a 64-digit hex id or as
// an unsigned decimal; later tags of that name are not consulted.
std::optional<platform::nostr::EventId> parse_event_id_tag(const platform::nostr::Event& event, std::string_view name);
std::optional<std::uint64_t> parse_timestamp_tag(const platform::nostr::Event& event, std::string_view name);

}  // namespace vesk::nostr::lifecycle
