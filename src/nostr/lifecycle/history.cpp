/*
 * Saves a replaced event together with a signed record about it, and later finds the newest
 * replaced version of a coordinate up to a cutoff. Archiving stores the payload, builds the tags
 * and signs the record; looking up queries the records by kind and `a` tag, parses them, drops
 * those past the cutoff and ranks the rest. The two sides meet only in the tags, so a changed tag
 * name or format must be matched in the parser, and records already on disk keep the old form. A
 * lookup yields a record, not the event itself, which is fetched separately by its id.
 */
#include "src/nostr/lifecycle/history.hpp"

#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/filter.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"

namespace vesk::nostr::lifecycle {

namespace asio = boost::asio;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::history";
constexpr std::string_view kSupersededAtTag = "history-superseded-at";
constexpr std::string_view kCapturedAtTag = "history-captured-at";
constexpr std::string_view kReplacedByTag = "history-replaced-by";
constexpr std::string_view kKindTag = "history-kind";
constexpr std::string_view kAuthorTag = "history-author-pubkey";

// Newest version first; among equal times the smaller id, which is the one
// the replaceable rules keep.
bool ranks_before(const SupersededRecord& a, const SupersededRecord& b) {
  if (a.superseded_at != b.superseded_at) return a.superseded_at > b.superseded_at;
  // Settles the mixed case first, so that the next test can look at `a` alone before dereferencing
  // both ids.
  if (a.superseded_event_id.has_value() != b.superseded_event_id.has_value()) return a.superseded_event_id.has_value();
  if (a.superseded_event_id && *a.superseded_event_id != *b.superseded_event_id)
    return *a.superseded_event_id < *b.superseded_event_id;
  // A missing capture time counts as 0 and so ranks behind any positive one. If one event was
  // archived twice, at 50 and at 70, the record from 70 comes first.
  const auto ca = a.captured_at.value_or(0), cb = b.captured_at.value_or(0);
  if (ca != cb) return ca > cb;
  // The record's own id breaks the last tie, so distinct records never compare equal and the
  // winner does not depend on query order.
  return a.metadata_event_id > b.metadata_event_id;
}

}  // namespace

std::optional<pn::EventId> parse_event_id_tag(const pn::Event& event, std::string_view name) {
  auto value = tag_value(event, name);
  // A malformed id reads the same as an absent tag; callers get no sign of which it was.
  if (!value || value->size() != 64) return std::nullopt;
  auto id = pn::EventId::from_hex(*value);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::uint64_t> parse_timestamp_tag(const pn::Event& event, std::string_view name) {
  auto value = tag_value(event, name);
  if (!value) return std::nullopt;
  return parse_unsigned_decimal(*value);
}

ReplaceableHistoryStore::ReplaceableHistoryStore(corvex::SharedCorvex db)
    : db_(std::move(db)), keys_(std::make_shared<const pn::Keys>(pn::Keys::generate())) {}

asio::awaitable<platform::Result<ReplaceableHistoryStore>> ReplaceableHistoryStore::open_lmdb(
    std::filesystem::path relay_data_path) {
  VESK_CO_TRY(auto db, co_await open_lmdb_database_in(relay_data_path / "replaceable-history",
                                                      "Failed to create replaceable-history directory",
                                                      "Failed to open replaceable-history LMDB at"));
  co_return ReplaceableHistoryStore(std::move(db));
}

ReplaceableHistoryStore ReplaceableHistoryStore::in_memory() { return ReplaceableHistoryStore(in_memory_database()); }

pn::Tags ReplaceableHistoryStore::metadata_tags(const pn::Event& superseded, const pn::EventId& replaced_by,
                                                std::string_view coordinate, std::uint64_t captured_at) {
  // The lookup filters on this `a` tag, so the coordinate given here must be the same string that
  // is asked for later.
  pn::Tags tags{{"e", superseded.id.hex()},
                {"a", std::string(coordinate)},
                {std::string(kSupersededAtTag), std::to_string(superseded.created_at)},
                {std::string(kCapturedAtTag), std::to_string(captured_at)},
                {std::string(kReplacedByTag), replaced_by.hex()},
                {std::string(kKindTag), std::to_string(superseded.kind)},
                {std::string(kAuthorTag), superseded.pubkey.hex()}};
  if (auto d = tag_value(superseded, "d")) tags.push_back({"d", std::string(*d)});
  return tags;
}

asio::awaitable<platform::Result<void>> ReplaceableHistoryStore::archive_superseded_event(pn::Event superseded,
                                                                                         pn::EventId replaced_by,
                                                                                         std::string coordinate) {
  const std::string id_hex = superseded.id.hex();
  // The payload is saved first: a failure here returns before any record names an event that was
  // never stored.
  auto saved = co_await db_->save_event(superseded);
  if (!saved)
    co_return platform::fail("Failed to store superseded event " + id_hex + " in history DB: " +
                                 saved.error().display(),
                             platform::ErrorKind::Database);
  // Read once, so that the capture tag and the record's created_at agree.
  const auto captured_at = pn::now();
  // Kind 9906 lies in the regular range (1000 to 9999), so records of one coordinate accumulate
  // instead of replacing each other, even with equal `d` tags.
  auto record = pn::EventBuilder(kHistoryMetadataKind, "")
                    .tags(metadata_tags(superseded, replaced_by, coordinate, captured_at))
                    .created_at(captured_at)
                    .sign(*keys_);
  if (!record) co_return platform::fail("Failed to build replaceable-history metadata: " + record.error().display());
  auto saved_record = co_await db_->save_event(*record);
  if (!saved_record)
    co_return platform::fail("Failed to store replaceable-history metadata for " + id_hex + ": " +
                                 saved_record.error().display(),
                             platform::ErrorKind::Database);
  co_return platform::Result<void>{};
}

asio::awaitable<platform::Result<std::optional<pn::Event>>> ReplaceableHistoryStore::event_by_id(pn::EventId id) const {
  auto found = co_await db_->event_by_id(id);
  if (!found)
    co_return platform::fail("Failed history lookup for event " + id.hex() + ": " + found.error().display(),
                             platform::ErrorKind::Database);
  co_return std::move(*found);
}

SupersededRecord ReplaceableHistoryStore::parse_record(const pn::Event& metadata) {
  SupersededRecord record;
  // A record created at 500 whose tag says 300 gives 300; with the tag missing or unparsable it
  // gives 500. The result is therefore always set and can be compared with a cutoff.
  record.superseded_at = parse_timestamp_tag(metadata, kSupersededAtTag).value_or(metadata.created_at);
  record.captured_at = parse_timestamp_tag(metadata, kCapturedAtTag);
  if (auto a = tag_value(metadata, "a")) record.coordinate = std::string(*a);
  record.metadata_event_id = metadata.id;
  record.superseded_event_id = parse_event_id_tag(metadata, "e");
  record.replaced_by = parse_event_id_tag(metadata, kReplacedByTag);
  return record;
}

asio::awaitable<std::vector<SupersededRecord>> ReplaceableHistoryStore::superseded_records_for_coordinate_before(
    std::string coordinate, std::uint64_t cutoff) const {
  pn::Filter filter;
  // The coordinate is passed without a move because the error log below still uses it.
  filter.add_kind(kHistoryMetadataKind).add_tag('a', coordinate);
  auto found = co_await db_->query(std::move(filter));
  std::vector<SupersededRecord> out;
  if (!found) {
    VESK_LOG_ERROR(kTarget, "History DB query failed", platform::log::field("error", found.error().display()),
                   platform::log::field("coordinate", coordinate));
    // To the caller, a failed query looks the same as a coordinate without history.
    co_return out;
  }
  for (const auto& event : *found) {
    auto record = parse_record(event);
    // The cutoff applies to the replaced event's time, which the query cannot test: an until limit
    // would compare the record's created_at, the capture time. A version from 100 captured at 900
    // passes a cutoff of 500 here, but such a limit would drop it. A version exactly at the cutoff
    // is kept.
    if (record.superseded_at > cutoff) continue;
    out.push_back(std::move(record));
  }
  co_return out;
}

asio::awaitable<std::optional<SupersededRecord>> ReplaceableHistoryStore::latest_superseded_before(
    std::string coordinate, std::uint64_t cutoff) const {
  auto records = co_await superseded_records_for_coordinate_before(std::move(coordinate), cutoff);
  // Needed before front(), which is undefined on an empty vector.
  if (records.empty()) co_return std::nullopt;
  // With versions from 100, 200 and 300 and a cutoff of 250, the records for 100 and 200 arrive
  // here and the one for 200 is returned.
  std::stable_sort(records.begin(), records.end(), ranks_before);
  co_return records.front();
}

}  // namespace vesk::nostr::lifecycle
