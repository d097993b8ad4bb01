// The write side of the engine: the acceptance rules of a save, record and
// index writes, removals, and deletion requests and requests to vanish. All
// of it runs in the writer's batch transaction; nothing here commits.
#include <cstring>

#include "platform/nostr/kinds.hpp"
#include "platform/nostr/nip62.hpp"
#include "platform/nostr/tags.hpp"
#include "varnel/src/store/lmdb/lmdb.hpp"

namespace varnel::store::lmdb {

namespace pn = platform::nostr;
using corvex::RejectedReason;
using corvex::SaveEventStatus;

namespace {

std::string_view id_key(const std::uint8_t* id) { return std::string_view(reinterpret_cast<const char*>(id), 32); }

// The identifier of a stored event: the value of its first `d` tag, empty
// when it has none.
std::string_view first_d_value(const DatabaseEvent& e) {
  for (std::size_t i = 0; i < e.tag_count(); ++i) {
    auto t = e.tag(i);
    if (!t.empty() && t[0] == "d") return t.size() >= 2 ? t[1] : std::string_view();
  }
  return {};
}

bool sorts_before_or_same(std::uint64_t s_time, const std::uint8_t* s_id, const pn::Event& e) {
  // S replaces e when S is newer, or equally old with a smaller id.
  if (s_time > e.created_at) return true;
  return s_time == e.created_at && std::memcmp(s_id, e.id.data(), 32) < 0;
}

Coordinate to_coordinate(const pn::Coordinate& c) {
  Coordinate out;
  out.kind = c.kind;
  std::memcpy(out.author.data(), c.pubkey.data(), 32);
  out.identifier = c.identifier;
  return out;
}

}  // namespace

StoreResult<SaveEventStatus> Lmdb::save_event_with_txn(MDB_txn* txn, flatbuffers::FlatBufferBuilder& fbb,
                                                       const pn::Event& e) const {
  if (pn::is_ephemeral(e.kind)) return SaveEventStatus::rejected(RejectedReason::Ephemeral);

  {
    auto existing = get_event(txn, e.id.data());
    if (!existing) return store_fail(existing.error());
    if (*existing) return SaveEventStatus::rejected(RejectedReason::Duplicate);
  }
  {
    auto d = get(txn, deleted_ids, id_key(e.id.data()));
    if (!d) return store_fail(d.error());
    if (*d) return SaveEventStatus::rejected(RejectedReason::Deleted);
  }
  {
    auto v = get(txn, vanished_public_keys, id_key(e.pubkey.data()));
    if (!v) return store_fail(v.error());
    if (*v) return SaveEventStatus::rejected(RejectedReason::Vanished);
  }
  if (auto coord = pn::coordinate(e)) {
    auto t = when_is_coordinate_deleted(txn, to_coordinate(*coord));
    if (!t) return store_fail(t.error());
    if (*t && e.created_at <= **t) return SaveEventStatus::rejected(RejectedReason::Deleted);
  }

  if (pn::is_replaceable(e.kind)) {
    auto s = find_replaceable_event(txn, e.pubkey.data(), e.kind);
    if (!s) return store_fail(s.error());
    if (*s) {
      if (sorts_before_or_same((*s)->created_at, (*s)->id, e)) return SaveEventStatus::rejected(RejectedReason::Replaced);
      Coordinate c;
      c.kind = e.kind;
      std::memcpy(c.author.data(), e.pubkey.data(), 32);
      auto r = remove_replaceable(txn, c, e.created_at);
      if (!r) return store_fail(r.error());
    }
  } else if (pn::is_addressable(e.kind)) {
    // An addressable event without a `d` tag neither replaces nor is replaced.
    if (auto ident = pn::identifier(e)) {
      Coordinate c;
      c.kind = e.kind;
      std::memcpy(c.author.data(), e.pubkey.data(), 32);
      c.identifier = std::string(*ident);
      auto s = find_addressable_event(txn, c);
      if (!s) return store_fail(s.error());
      if (*s && sorts_before_or_same((*s)->created_at, (*s)->id, e))
        return SaveEventStatus::rejected(RejectedReason::Replaced);
      auto r = remove_addressable(txn, c, kMaxTime);
      if (!r) return store_fail(r.error());
    }
  }

  if (options.process_nip09 && e.kind == pn::kinds::kDeletion) {
    auto invalid = handle_deletion_event(txn, e);
    if (!invalid) return store_fail(invalid.error());
    if (*invalid) return SaveEventStatus::rejected(RejectedReason::InvalidDelete);
  }
  if (options.process_nip62 && e.kind == pn::kinds::kRequestToVanish && pn::vanish_request_targets(e.tags, options.relay_url)) {
    auto r = handle_request_to_vanish(txn, e.pubkey.data());
    if (!r) return store_fail(r.error());
  }

  auto r = store(txn, fbb, DatabaseEvent::from(e));
  if (!r) return store_fail(r.error());
  return SaveEventStatus::success();
}

StoreResult<void> Lmdb::store(MDB_txn* txn, flatbuffers::FlatBufferBuilder& fbb, const DatabaseEvent& ev) const {
  auto bytes = ev.encode_flatbuf(fbb);
  auto p = put(txn, events, id_key(ev.id),
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!p) return p;
  return index_event(txn, EventIndexKeys::make(ev));
}

StoreResult<void> Lmdb::index_event(MDB_txn* txn, const EventIndexKeys& k) const {
  std::string_view id(reinterpret_cast<const char*>(k.id.data()), 32);
  for (auto [dbi, key] : {std::pair{ci_index, &k.ci}, std::pair{akc_index, &k.akci}, std::pair{ac_index, &k.aci},
                          std::pair{kc_index, &k.kci}}) {
    auto r = put(txn, dbi, *key, id);
    if (!r) return r;
  }
  for (const auto& t : k.tags) {
    for (auto [dbi, key] : {std::pair{atc_index, &t.atci}, std::pair{ktc_index, &t.ktci}, std::pair{tc_index, &t.tci}}) {
      auto r = put(txn, dbi, *key, id);
      if (!r) return r;
    }
  }
  return {};
}

StoreResult<void> Lmdb::remove(MDB_txn* txn, const EventIndexKeys& k) const {
  auto d = del(txn, events, std::string_view(reinterpret_cast<const char*>(k.id.data()), 32));
  if (!d) return store_fail(d.error());
  for (auto [dbi, key] : {std::pair{ci_index, &k.ci}, std::pair{akc_index, &k.akci}, std::pair{ac_index, &k.aci},
                          std::pair{kc_index, &k.kci}}) {
    auto r = del(txn, dbi, *key);
    if (!r) return store_fail(r.error());
  }
  for (const auto& t : k.tags) {
    for (auto [dbi, key] : {std::pair{atc_index, &t.atci}, std::pair{ktc_index, &t.ktci}, std::pair{tc_index, &t.tci}}) {
      auto r = del(txn, dbi, *key);
      if (!r) return store_fail(r.error());
    }
  }
  return {};
}

namespace {

// Removes the events of a range that accept admits. Every record is read,
// and the range closed, before the first removal, so the walk never runs
// over what it deletes.
template <class Accept>
StoreResult<void> remove_listed(const Lmdb& db, MDB_txn* txn, StoreResult<Range> opened, Accept accept) {
  if (!opened) return store_fail(opened.error());
  std::vector<EventIndexKeys> doomed;
  {
    Range range = std::move(*opened);  // the cursor moves along and closes at the block's end
    while (true) {
      auto entry = range.next();
      if (!entry) return store_fail(entry.error());
      if (!*entry) break;
      if ((*entry)->value.mv_size != 32) continue;
      auto ev = db.get_event(txn, static_cast<const std::uint8_t*>((*entry)->value.mv_data));
      if (!ev) return store_fail(ev.error());
      if (!*ev || !accept(**ev)) continue;
      doomed.push_back(EventIndexKeys::make(**ev));
    }
  }
  for (const auto& k : doomed) {
    auto r = db.remove(txn, k);
    if (!r) return r;
  }
  return {};
}

}  // namespace

StoreResult<void> Lmdb::remove_replaceable(MDB_txn* txn, const Coordinate& c, std::uint64_t until) const {
  if (!pn::is_replaceable(c.kind)) return store_fail(StoreError::wrong_event_kind());
  return remove_listed(*this, txn, akc_iter(txn, c.author.data(), c.kind, 0, until),
                       [](const DatabaseEvent&) { return true; });
}

StoreResult<void> Lmdb::remove_addressable(MDB_txn* txn, const Coordinate& c, std::uint64_t until) const {
  if (!pn::is_addressable(c.kind)) return store_fail(StoreError::wrong_event_kind());
  // The index holds identifiers cut to 182 bytes: compare the whole one, so a
  // coordinate never removes another that only shares that prefix.
  return remove_listed(*this, txn, atc_iter(txn, c.author.data(), 'd', c.identifier, 0, until),
                       [&c](const DatabaseEvent& e) { return e.kind == c.kind && first_d_value(e) == c.identifier; });
}

StoreResult<std::optional<DatabaseEvent>> Lmdb::find_replaceable_event(MDB_txn* txn, const std::uint8_t* author,
                                                                       std::uint16_t kind) const {
  if (!pn::is_replaceable(kind)) return store_fail(StoreError::wrong_event_kind());
  auto range = akc_iter(txn, author, kind, 0, kMaxTime);
  if (!range) return store_fail(range.error());
  auto entry = range->next();
  if (!entry) return store_fail(entry.error());
  if (!*entry || (*entry)->value.mv_size != 32) return std::optional<DatabaseEvent>();
  return get_event(txn, static_cast<const std::uint8_t*>((*entry)->value.mv_data));
}

StoreResult<std::optional<DatabaseEvent>> Lmdb::find_addressable_event(MDB_txn* txn, const Coordinate& c) const {
  if (!pn::is_addressable(c.kind)) return store_fail(StoreError::wrong_event_kind());
  auto range = atc_iter(txn, c.author.data(), 'd', c.identifier, 0, kMaxTime);
  if (!range) return store_fail(range.error());
  while (true) {
    auto entry = range->next();
    if (!entry) return store_fail(entry.error());
    if (!*entry) return std::optional<DatabaseEvent>();
    if ((*entry)->value.mv_size != 32) continue;
    auto ev = get_event(txn, static_cast<const std::uint8_t*>((*entry)->value.mv_data));
    if (!ev) return store_fail(ev.error());
    if (!*ev) return store_fail(StoreError::not_found());
    if ((*ev)->kind == c.kind && first_d_value(**ev) == c.identifier) return ev;
  }
}

StoreResult<std::optional<std::uint64_t>> Lmdb::when_is_coordinate_deleted(MDB_txn* txn, const Coordinate& c) const {
  auto v = get(txn, deleted_coordinates, make_coordinate_index_key(c.kind, c.author.data(), c.identifier));
  if (!v) return store_fail(v.error());
  if (!*v) return std::optional<std::uint64_t>();
  if ((*v)->mv_size < 8) return store_fail(StoreError::lmdb(MDB_BAD_VALSIZE));
  std::uint64_t t = 0;
  std::memcpy(&t, (*v)->mv_data, 8);
  return std::optional<std::uint64_t>(t);
}

StoreResult<bool> Lmdb::handle_deletion_event(MDB_txn* txn, const pn::Event& request) const {
  std::vector<EventIndexKeys> targets;
  for (const auto& t : request.tags) {
    if (t.size() < 2 || t[0] != "e") continue;
    auto id = pn::parse_event_id_tag(t[1]);
    if (!id) continue;
    auto ev = get_event(txn, id->data());
    if (!ev) return store_fail(ev.error());
    if (!*ev) continue;  // not recorded: the event is still accepted if it comes later
    if (std::memcmp((*ev)->pubkey, request.pubkey.data(), 32) != 0) return true;
    targets.push_back(EventIndexKeys::make(**ev));
  }
  for (const auto& k : targets) {
    auto p = put(txn, deleted_ids, std::string_view(reinterpret_cast<const char*>(k.id.data()), 32), {});
    if (!p) return store_fail(p.error());
    auto r = remove(txn, k);
    if (!r) return store_fail(r.error());
  }
  for (const auto& t : request.tags) {
    if (t.size() < 2 || t[0] != "a") continue;
    auto parsed = pn::Coordinate::parse(t[1]);
    if (!parsed) continue;
    if (parsed->pubkey != request.pubkey) return true;
    Coordinate c = to_coordinate(*parsed);
    auto recorded = when_is_coordinate_deleted(txn, c);
    if (!recorded) return store_fail(recorded.error());
    if (!*recorded || **recorded <= request.created_at) {
      std::string value(8, '\0');
      std::memcpy(value.data(), &request.created_at, 8);
      auto p = put(txn, deleted_coordinates, make_coordinate_index_key(c.kind, c.author.data(), c.identifier), value);
      if (!p) return store_fail(p.error());
    }
    if (pn::is_replaceable(c.kind)) {
      auto r = remove_replaceable(txn, c, request.created_at);
      if (!r) return store_fail(r.error());
    } else if (pn::is_addressable(c.kind)) {
      auto r = remove_addressable(txn, c, request.created_at);
      if (!r) return store_fail(r.error());
    }
  }
  return false;
}

StoreResult<void> Lmdb::handle_request_to_vanish(MDB_txn* txn, const std::uint8_t* author) const {
  auto p = put(txn, vanished_public_keys, std::string_view(reinterpret_cast<const char*>(author), 32), {});
  if (!p) return p;
  pn::PublicKey pk = pn::PublicKey::from_bytes(author);
  pn::Filter own;
  own.add_author(pk);
  auto r = delete_by_filter(txn, std::move(own));
  if (!r) return r;
  pn::Filter wraps;
  wraps.add_kind(pn::kinds::kGiftWrap).add_tag('p', pk.hex());
  return delete_by_filter(txn, std::move(wraps));
}

StoreResult<void> Lmdb::delete_by_filter(MDB_txn* txn, pn::Filter filter) const {
  std::vector<EventIndexKeys> doomed;
  auto q = query(txn, std::move(filter), [&doomed](const DatabaseEvent& e) { doomed.push_back(EventIndexKeys::make(e)); });
  if (!q) return q;
  for (const auto& k : doomed) {
    auto r = remove(txn, k);
    if (!r) return r;
  }
  return {};
}

}  // namespace varnel::store::lmdb
