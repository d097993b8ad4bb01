#pragma once
// Lmdb: the engine handle of one LMDB event store. One environment holds
// twelve databases: the records (the unnamed main database, id -> record),
// seven indexes, three deletion databases and "metadata". Copies of the
// handle share the environment; the database handles are plain numbers.
//
// Writes run only on the store's writer thread, inside that thread's batch
// transaction; reads run in read transactions of their own.
#include <lmdb.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/relay_url.hpp"
#include "varnel/src/store/error.hpp"
#include "varnel/src/store/lmdb/keys.hpp"
#include "varnel/src/store/lmdb/record.hpp"
#include "varnel/src/store/lmdb/txn.hpp"

namespace varnel::store::lmdb {

inline constexpr std::uint64_t kSchemaVersion = 2;
inline constexpr std::string_view kDbVersionKey = "db_version";
inline constexpr std::string_view kLogTarget = "varnel::store::lmdb";

// The configuration of one store; only the two processing flags are changed
// by the system, the rest are defaults.
struct VarnelBuilder {
  std::filesystem::path path;
  std::optional<platform::nostr::RelayUrl> relay_url;
  std::size_t map_size = std::size_t{1} << 35;  // address space, not disk
  std::uint32_t max_readers = 126;
  std::uint32_t additional_dbs = 0;
  bool process_nip62 = true;
  bool process_nip09 = true;

  explicit VarnelBuilder(std::filesystem::path p) : path(std::move(p)) {}
};

struct LmdbOptions {
  bool process_nip62 = true;
  bool process_nip09 = true;
  std::optional<platform::nostr::RelayUrl> relay_url;
};

// How a query reaches its candidates.
enum class QueryFilterPattern {
  Ids,
  AuthorsAndKinds,
  AuthorsAndTags,
  AuthorKindsAndTags,
  KindsAndTags,
  Tags,
  Authors,
  Kinds,
  Scraping,
};
std::string_view pattern_name(QueryFilterPattern p);
QueryFilterPattern choose_pattern(const platform::nostr::Filter& filter);

// A coordinate: kind, author and identifier.
struct Coordinate {
  std::uint16_t kind = 0;
  Bytes32 author{};
  std::string identifier;
};

// Receives the events of a query in result order, while the query still
// reads: the view is valid only during the call, and the sink must not write
// in the query's transaction. A query that fails may already have handed
// some events over; its caller drops what it gathered.
using EventSink = std::function<void(const DatabaseEvent&)>;

// Lends a query another thread: runs the job there in a read transaction of
// its own, or not at all when no thread or reader slot is free. The job
// checks that its transaction reads the query's snapshot.
using ReadHelper = std::function<void(std::function<void(MDB_txn*)>)>;

class Lmdb {
 public:
  LmdbOptions options;
  std::shared_ptr<EnvHandle> env;
  MDB_dbi events = 0;
  MDB_dbi ci_index = 0;
  MDB_dbi tc_index = 0;
  MDB_dbi ac_index = 0;
  MDB_dbi akc_index = 0;
  MDB_dbi atc_index = 0;
  MDB_dbi kc_index = 0;
  MDB_dbi ktc_index = 0;
  MDB_dbi deleted_ids = 0;
  MDB_dbi deleted_coordinates = 0;
  MDB_dbi vanished_public_keys = 0;
  MDB_dbi metadata = 0;

  // Opens (creating when missing) the environment and its databases and
  // brings the schema to the current version. Blocking.
  static StoreResult<Lmdb> from_builder(const VarnelBuilder& builder);
  StoreResult<void> migrate();

  // The schema version stored in "metadata" (absent: 0).
  StoreResult<std::uint64_t> read_version(MDB_txn* txn) const;

  // Empties every index and deletion database; leaves the records and
  // "metadata" alone.
  StoreResult<void> wipe_indexes(MDB_txn* txn) const;
  // Deletes every event record (skipping the records LMDB keeps there for the
  // named databases), then wipe_indexes.
  StoreResult<void> wipe(MDB_txn* txn) const;

  // Reads
  StoreResult<void> query(MDB_txn* txn, platform::nostr::Filter filter, const EventSink& sink) const;
  // The events of a query, owned, in result order. With a helper, large
  // queries read their records on several threads at once.
  StoreResult<std::vector<platform::nostr::Event>> query_events(MDB_txn* txn, platform::nostr::Filter filter,
                                                                const ReadHelper* helper = nullptr) const;
  // query_events() with each event written as `prefix` + JSON + "]" straight
  // from its record (what a relay sends for a REQ).
  StoreResult<corvex::EncodedEvents> query_encoded(MDB_txn* txn, platform::nostr::Filter filter,
                                                   std::string_view prefix, const ReadHelper* helper = nullptr) const;
  StoreResult<std::size_t> count(MDB_txn* txn, platform::nostr::Filter filter,
                                 const ReadHelper* helper = nullptr) const;
  StoreResult<Range> ci_iter(MDB_txn* txn, std::uint64_t since, std::uint64_t until) const;
  StoreResult<Range> akc_iter(MDB_txn* txn, const std::uint8_t* author, std::uint16_t kind, std::uint64_t since,
                              std::uint64_t until) const;
  StoreResult<Range> atc_iter(MDB_txn* txn, const std::uint8_t* author, char letter, std::string_view value,
                              std::uint64_t since, std::uint64_t until) const;
  // The stored record of an id, decoded; none when absent.
  StoreResult<std::optional<DatabaseEvent>> get_event(MDB_txn* txn, const std::uint8_t* id) const;
  // The same into a view whose buffers are reused; false when absent.
  StoreResult<bool> get_event_into(MDB_txn* txn, const std::uint8_t* id, DatabaseEvent& out) const;
  StoreResult<corvex::DatabaseEventStatus> check_id(MDB_txn* txn, const std::uint8_t* id) const;

  // Writes (the writer's batch transaction)
  StoreResult<corvex::SaveEventStatus> save_event_with_txn(MDB_txn* txn, flatbuffers::FlatBufferBuilder& fbb,
                                                           const platform::nostr::Event& event) const;
  StoreResult<void> store(MDB_txn* txn, flatbuffers::FlatBufferBuilder& fbb, const DatabaseEvent& event) const;
  StoreResult<void> index_event(MDB_txn* txn, const EventIndexKeys& keys) const;
  StoreResult<void> remove(MDB_txn* txn, const EventIndexKeys& keys) const;
  StoreResult<void> remove_replaceable(MDB_txn* txn, const Coordinate& c, std::uint64_t until) const;
  StoreResult<void> remove_addressable(MDB_txn* txn, const Coordinate& c, std::uint64_t until) const;
  StoreResult<std::optional<DatabaseEvent>> find_replaceable_event(MDB_txn* txn, const std::uint8_t* author,
                                                                   std::uint16_t kind) const;
  StoreResult<std::optional<DatabaseEvent>> find_addressable_event(MDB_txn* txn, const Coordinate& c) const;
  StoreResult<std::optional<std::uint64_t>> when_is_coordinate_deleted(MDB_txn* txn, const Coordinate& c) const;
  // True when the request is invalid.
  StoreResult<bool> handle_deletion_event(MDB_txn* txn, const platform::nostr::Event& request) const;
  StoreResult<void> handle_request_to_vanish(MDB_txn* txn, const std::uint8_t* author) const;
  StoreResult<void> delete_by_filter(MDB_txn* txn, platform::nostr::Filter filter) const;

  MDB_env* raw_env() const { return env->env; }
  std::string debug() const;
};

// Every key of the unnamed main database that is an event record; the main
// database also holds LMDB's own records of the named databases.
inline bool is_event_record_key(std::string_view key) { return key.size() == 32; }

}  // namespace varnel::store::lmdb
