// Opening the environment, creating the databases, and the schema migration.
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "varnel/src/store/lmdb/lmdb.hpp"

namespace varnel::store::lmdb {

namespace {

// The databases in the order they are opened, with the Lmdb member of each;
// the unnamed main database comes first.
struct DbSlot {
  const char* name;
  MDB_dbi Lmdb::*member;
};
constexpr DbSlot kDatabases[] = {
    {nullptr, &Lmdb::events},
    {"ci", &Lmdb::ci_index},
    {"tci", &Lmdb::tc_index},
    {"aci", &Lmdb::ac_index},
    {"akci", &Lmdb::akc_index},
    {"atci", &Lmdb::atc_index},
    {"kci", &Lmdb::kc_index},
    {"ktci", &Lmdb::ktc_index},
    {"deleted-ids", &Lmdb::deleted_ids},
    {"deleted-coordinates", &Lmdb::deleted_coordinates},
    {"vanished-public-keys", &Lmdb::vanished_public_keys},
    {"metadata", &Lmdb::metadata},
};

std::string u64_native(std::uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

}  // namespace

StoreResult<Lmdb> Lmdb::from_builder(const VarnelBuilder& b) {
  MDB_env* raw = nullptr;
  int rc = mdb_env_create(&raw);
  if (rc != 0) return store_fail(StoreError::lmdb(rc));
  auto env = std::make_shared<EnvHandle>(raw);
  if ((rc = mdb_env_set_mapsize(raw, b.map_size)) != 0) return store_fail(StoreError::lmdb(rc));
  if ((rc = mdb_env_set_maxreaders(raw, b.max_readers)) != 0) return store_fail(StoreError::lmdb(rc));
  if ((rc = mdb_env_set_maxdbs(raw, b.additional_dbs + 12)) != 0) return store_fail(StoreError::lmdb(rc));
  // No thread-local reader slots: a read transaction may run on whichever
  // pool thread picks it up. Default durability: every commit is synced.
  if ((rc = mdb_env_open(raw, b.path.c_str(), MDB_NOTLS, 0600)) != 0) return store_fail(StoreError::lmdb(rc));

  Lmdb db;
  db.options = LmdbOptions{b.process_nip62, b.process_nip09, b.relay_url};
  db.env = env;
  {
    auto txn = Txn::begin(raw, false);
    if (!txn) return store_fail(txn.error());
    for (const auto& slot : kDatabases) {
      MDB_dbi dbi = 0;
      rc = mdb_dbi_open(txn->get(), slot.name, MDB_CREATE, &dbi);
      if (rc != 0) return store_fail(StoreError::lmdb(rc));
      db.*(slot.member) = dbi;
    }
    auto c = txn->commit();
    if (!c) return store_fail(c.error());
  }
  auto m = db.migrate();
  if (!m) return store_fail(m.error());
  return db;
}

StoreResult<std::uint64_t> Lmdb::read_version(MDB_txn* txn) const {
  auto v = get(txn, metadata, kDbVersionKey);
  if (!v) return store_fail(v.error());
  if (!*v) return std::uint64_t{0};
  if ((*v)->mv_size < 8) return store_fail(StoreError::lmdb(MDB_BAD_VALSIZE));
  std::uint64_t version = 0;
  std::memcpy(&version, (*v)->mv_data, 8);
  return version;
}

StoreResult<void> Lmdb::migrate() {
  auto txn = Txn::begin(raw_env(), false);
  if (!txn) return store_fail(txn.error());
  auto version = read_version(txn->get());
  if (!version) return store_fail(version.error());
  if (*version == kSchemaVersion) return {};
  if (*version > kSchemaVersion) return store_fail(StoreError::migration(MigrationError(*version, kSchemaVersion)));

  VESK_LOG_INFO(kLogTarget, fmt::format("Migrating database from version {} to {}", *version, kSchemaVersion));
  // Versions 0 and 1 lack the kind index.
  VESK_LOG_INFO(kLogTarget, "Building kc_index for existing events...");
  MDB_stat st{};
  int rc = mdb_stat(txn->get(), events, &st);
  if (rc != 0) return store_fail(StoreError::lmdb(rc));
  // The main database also holds one record per named database; those are
  // not events.
  std::size_t named = 0;
  for (const auto& slot : kDatabases) {
    if (!slot.name) continue;
    MDB_val k{std::strlen(slot.name), const_cast<char*>(slot.name)}, v{};
    if (mdb_get(txn->get(), events, &k, &v) == 0) ++named;
  }
  std::size_t n_events = st.ms_entries >= named ? st.ms_entries - named : 0;
  VESK_LOG_INFO(kLogTarget, fmt::format("Processing {} events", n_events));

  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto cur = Cursor::open(txn->get(), events);
    if (!cur) return store_fail(cur.error());
    MDB_val k{}, v{};
    rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST);
    while (rc == 0) {
      std::string_view key = as_view(k);
      if (is_event_record_key(key)) {
        auto ev = DatabaseEvent::from_flatbuf(as_bytes(v));
        if (ev) pairs.emplace_back(make_kci_key(ev->kind, ev->created_at, ev->id), std::string(key));
      }
      rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) return store_fail(StoreError::lmdb(rc));
  }
  for (const auto& [key, id] : pairs) {
    auto p = put(txn->get(), kc_index, key, id);
    if (!p) return store_fail(p.error());
  }
  VESK_LOG_INFO(kLogTarget, "kc_index built successfully");
  auto p = put(txn->get(), metadata, kDbVersionKey, u64_native(kSchemaVersion));
  if (!p) return store_fail(p.error());
  auto c = txn->commit();
  if (!c) return store_fail(c.error());
  VESK_LOG_INFO(kLogTarget, "Migration completed successfully");
  return {};
}

StoreResult<void> Lmdb::wipe_indexes(MDB_txn* txn) const {
  for (MDB_dbi dbi : {ci_index, tc_index, ac_index, akc_index, kc_index, atc_index, ktc_index, deleted_ids,
                      deleted_coordinates, vanished_public_keys}) {
    int rc = mdb_drop(txn, dbi, 0);
    if (rc != 0) return store_fail(StoreError::lmdb(rc));
  }
  return {};
}

StoreResult<void> Lmdb::wipe(MDB_txn* txn) const {
  // Not mdb_drop on the main database: it also holds the records of the
  // named databases, and emptying it would lose "metadata" and the indexes
  // themselves. The event records go one by one instead.
  {
    auto cur = Cursor::open(txn, events);
    if (!cur) return store_fail(cur.error());
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST);
    while (rc == 0) {
      if (is_event_record_key(as_view(k))) {
        rc = mdb_cursor_del(cur->get(), 0);
        if (rc != 0) return store_fail(StoreError::lmdb(rc));
      }
      // After a delete, MDB_NEXT yields the entry that moved into its place.
      rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) return store_fail(StoreError::lmdb(rc));
  }
  return wipe_indexes(txn);
}

std::string Lmdb::debug() const {
  return fmt::format(
      "Lmdb {{ options: LmdbOptions {{ process_nip62: {}, process_nip09: {}, relay_url: {} }}, env: Env, events: {}, "
      "ci_index: {}, tc_index: {}, ac_index: {}, akc_index: {}, atc_index: {}, kc_index: {}, ktc_index: {}, "
      "deleted_ids: {}, deleted_coordinates: {}, vanished_public_keys: {}, metadata: {} }}",
      options.process_nip62, options.process_nip09, options.relay_url ? options.relay_url->to_string() : std::string("None"),
      events, ci_index, tc_index, ac_index, akc_index, atc_index, kc_index, ktc_index, deleted_ids,
      deleted_coordinates, vanished_public_keys, metadata);
}

}  // namespace varnel::store::lmdb
