// "rejected-events-cache.json": the refused-events index across restarts.
// Every instant is written as the entry's age at the save, beside the wall
// clock of the save, so that a restore can count the time the server was
// down towards every expiry.
#include <boost/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/json.hpp"
#include "src/atomic_file.hpp"
#include "src/sync/rejected_index.hpp"

namespace vesk::sync {

namespace bj = boost::json;
namespace pn = platform::nostr;
using platform::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Ages beyond this are treated as this old: such an entry is long expired,
// and the re-based instant stays representable.
constexpr std::uint64_t kMaxAgeSecs = 100ull * 366 * 24 * 3600;

// Whole seconds, rounded down: 90.9 s gives 90. An instant at or after `now` gives 0, because a
// negative count cast to unsigned would turn into an enormous age.
std::uint64_t age_secs(MonoTime at, MonoTime now) {
  if (at >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
}

// The set iterates in sorted order, so equal sets always produce the same array.
bj::array string_set(const std::set<std::string>& items) {
  bj::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// The expiry is written for the record: parse_state requires the field to be an unsigned integer
// but doesn't use its value, and restored entries are judged by the expiry of the running index.
bj::object part_object(std::chrono::seconds expiry, bj::object entries) {
  bj::object o;
  o["expiry_duration_secs"] = static_cast<std::uint64_t>(expiry.count());
  o["entries"] = std::move(entries);
  return o;
}

// ---- reading

platform::Error invalid(std::string message) { return platform::Error(std::move(message), platform::ErrorKind::InvalidInput); }

// Returns a pointer into `o`, valid only while the parsed document lives. parse_state keeps that
// document to its end and copies out what it returns.
Result<const bj::value*> required(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(invalid("missing field `" + std::string(key) + "`"));
  return &it->value();
}

// VESK_TRY leaves the function with the error on failure, so each reader built on `required`
// reports a missing field and a wrong type with different messages.
Result<const bj::object*> required_object(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, required(o, key));
  if (!v->is_object()) return std::unexpected(invalid("invalid type for field `" + std::string(key) + "`, expected an object"));
  return &v->get_object();
}

// Applies no range narrower than 64 bits; callers with a smaller field check it themselves, as for
// `version`, `nanos_since_epoch` and `kind`.
Result<std::uint64_t> required_u64(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, required(o, key));
  auto n = platform::json::as_u64(*v);
  if (!n) return std::unexpected(invalid("invalid value for field `" + std::string(key) + "`, expected an unsigned integer"));
  return *n;
}

// Copies the text, so the result doesn't depend on the document's lifetime.
Result<std::string> required_string(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, required(o, key));
  if (!v->is_string()) return std::unexpected(invalid("invalid type for field `" + std::string(key) + "`, expected a string"));
  return std::string(v->get_string());
}

// `optional` excuses only an absent field, which reads as an empty set. A field that is present
// must still be an array of strings, whatever the flag says. Repeated strings collapse into one.
Result<std::set<std::string>> string_array(const bj::object& o, std::string_view key, bool optional) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (optional) return std::set<std::string>{};
    return std::unexpected(invalid("missing field `" + std::string(key) + "`"));
  }
  if (!it->value().is_array()) return std::unexpected(invalid("invalid type for field `" + std::string(key) + "`, expected an array"));
  std::set<std::string> out;
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string()) return std::unexpected(invalid("invalid type in field `" + std::string(key) + "`, expected strings"));
    out.emplace(v.get_string());
  }
  return out;
}

Result<pn::EventId> event_id(std::string_view hex) {
  auto id = pn::EventId::from_hex(hex);
  if (!id) return std::unexpected(invalid("invalid event id `" + std::string(hex) + "`"));
  return *id;
}

// Keeps the parser's own error and adds the field name as context, so the log shows both where and
// why the event was refused.
Result<pn::Event> required_event(const bj::object& o) {
  VESK_TRY(auto v, required(o, "event"));
  auto e = pn::Event::from_json(*v);
  if (!e) return std::unexpected(std::move(e).error().context("invalid field `event`"));
  return std::move(*e);
}

// The fields that hot and cold entries share, read once by common_fields. Callers move the
// identifier and hints out of it into their own entry type.
struct Common {
  pn::PublicKey pubkey;
  std::string identifier;
  EventType type;
  std::set<std::string> hints;
  RejectionReason reason;
};

// The names must match exactly what event_type_name and rejection_reason_name write; an unknown
// one is an error and not mapped to a default, so a single such entry fails the whole parse.
Result<Common> common_fields(const bj::object& o) {
  Common c;
  VESK_TRY(auto pk, required_string(o, "pubkey"));
  auto key = pn::PublicKey::from_hex(pk);
  if (!key) return std::unexpected(invalid("invalid public key `" + pk + "`"));
  c.pubkey = *key;
  VESK_TRY(c.identifier, required_string(o, "identifier"));
  VESK_TRY(auto type, required_string(o, "event_type"));
  auto t = event_type_from_name(type);
  if (!t) return std::unexpected(invalid("unknown variant `" + type + "`, expected `Announcement` or `State`"));
  c.type = *t;
  VESK_TRY(c.hints, string_array(o, "relay_hints", true));
  VESK_TRY(auto reason, required_string(o, "reason"));
  auto r = rejection_reason_from_name(reason);
  if (!r)
    return std::unexpected(
        invalid("unknown variant `" + reason + "`, expected `DoesNotListService`, `MaintainerNotYetValid` or `Other`"));
  c.reason = *r;
  return c;
}

// The static empty object gives the returned reference something lasting to point to when the
// value isn't an object. Callers here test is_object first and so report a clearer error than a
// missing field.
const bj::object& as_entry(const bj::value& v) {
  static const bj::object empty;
  return v.is_object() ? v.get_object() : empty;
}

// What a restore inserts, with each age in whole seconds at the save.
struct Parsed {
  std::chrono::system_clock::time_point saved_at;
  std::vector<std::pair<pn::EventId, std::pair<HotCacheEntry, std::uint64_t>>> hot;
  std::vector<std::pair<pn::EventId, std::pair<ColdIndexEntry, std::uint64_t>>> cold;
  std::vector<std::pair<pn::EventId, std::pair<UnrecoverableEntry, std::uint64_t>>> unrecoverable;
  std::vector<std::pair<pn::EventId, std::pair<RelatedDependencyEntry, std::uint64_t>>> related;
};

// Reads the whole text into plain lists without touching the index, and stops at the first error,
// so a damaged file is never restored in part. `hot_cache` and `cold_index` must be present;
// `unrecoverable` and `related_dependencies` may be absent and then leave their lists empty.
Result<Parsed> parse_state(std::string_view text) {
  auto doc = platform::json::parse_rejecting_duplicate_keys(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return std::unexpected(invalid("invalid type: expected an object"));
  const bj::object& root = doc->get_object();
  Parsed out;
  VESK_TRY(auto version, required_u64(root, "version"));
  // Any number that fits 32 bits is accepted, and no layout is chosen by it.
  if (version > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid("invalid value for field `version`"));

  VESK_TRY(auto saved, required_object(root, "saved_at"));
  VESK_TRY(auto secs, required_u64(*saved, "secs_since_epoch"));
  VESK_TRY(auto nanos, required_u64(*saved, "nanos_since_epoch"));
  // The largest whole second the clock can hold, less one, so that adding just under a second of
  // nanoseconds can't overflow. With a 64-bit nanosecond clock the maximum is 9223372036 s, so
  // 9223372035 is the last value accepted.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count()) - 1;
  if (nanos >= 1'000'000'000 || secs > kMaxSecs) return std::unexpected(invalid("invalid value for field `saved_at`"));
  // The sum is in nanoseconds while the clock's own tick may be coarser, so the explicit cast is
  // needed to build the time point.
  out.saved_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));

  VESK_TRY(auto hot, required_object(root, "hot_cache"));
  // Checked for presence and type only; the value is dropped.
  VESK_TRY_VOID(required_u64(*hot, "expiry_duration_secs"));
  VESK_TRY(auto hot_entries, required_object(*hot, "entries"));
  // Member names are the event ids in hex, so an id that doesn't parse fails the file just as a
  // bad field does.
  for (const auto& m : *hot_entries) {
    VESK_TRY(auto id, event_id(m.key()));
    if (!m.value().is_object()) return std::unexpected(invalid("invalid type for a hot cache entry"));
    const auto& o = as_entry(m.value());
    VESK_TRY(auto event, required_event(o));
    VESK_TRY(auto c, common_fields(o));
    VESK_TRY(auto age, required_u64(o, "cached_at_offset_secs"));
    // MonoTime{} is a placeholder. The true instant depends on the clocks at restore time, so the
    // age travels beside the entry until restore_from_disk computes it.
    out.hot.push_back({id, {HotCacheEntry{std::move(event), c.pubkey, std::move(c.identifier), c.type,
                                          std::move(c.hints), c.reason, MonoTime{}},
                            age}});
  }

  VESK_TRY(auto cold, required_object(root, "cold_index"));
  VESK_TRY_VOID(required_u64(*cold, "expiry_duration_secs"));
  VESK_TRY(auto cold_entries, required_object(*cold, "entries"));
  for (const auto& m : *cold_entries) {
    VESK_TRY(auto id, event_id(m.key()));
    if (!m.value().is_object()) return std::unexpected(invalid("invalid type for a cold index entry"));
    const auto& o = as_entry(m.value());
    VESK_TRY(auto c, common_fields(o));
    VESK_TRY(auto age, required_u64(o, "rejected_at_offset_secs"));
    out.cold.push_back(
        {id, {ColdIndexEntry{c.pubkey, std::move(c.identifier), c.type, std::move(c.hints), c.reason, MonoTime{}}, age}});
  }

  // An absent section is accepted, but once present it must be complete.
  if (auto it = root.find("unrecoverable"); it != root.end()) {
    if (!it->value().is_object()) return std::unexpected(invalid("invalid type for field `unrecoverable`"));
    const auto& part = it->value().get_object();
    VESK_TRY_VOID(required_u64(part, "expiry_duration_secs"));
    VESK_TRY(auto entries, required_object(part, "entries"));
    for (const auto& m : *entries) {
      VESK_TRY(auto id, event_id(m.key()));
      if (!m.value().is_object()) return std::unexpected(invalid("invalid type for an unrecoverable entry"));
      const auto& o = as_entry(m.value());
      VESK_TRY(auto kind, required_u64(o, "kind"));
      // Checked before the narrowing cast below, which would otherwise wrap: 65537 would become
      // kind 1.
      if (kind > 0xffff) return std::unexpected(invalid("invalid value for field `kind`"));
      VESK_TRY(auto age, required_u64(o, "rejected_at_offset_secs"));
      out.unrecoverable.push_back({id, {UnrecoverableEntry{static_cast<std::uint16_t>(kind), MonoTime{}}, age}});
    }
  }

  // Entries sit directly under this key, without the expiry wrapper that part_object gives the
  // other three; save_to_disk writes it the same way.
  if (auto it = root.find("related_dependencies"); it != root.end()) {
    if (!it->value().is_object()) return std::unexpected(invalid("invalid type for field `related_dependencies`"));
    for (const auto& m : it->value().get_object()) {
      VESK_TRY(auto id, event_id(m.key()));
      if (!m.value().is_object()) return std::unexpected(invalid("invalid type for a related dependency entry"));
      const auto& o = as_entry(m.value());
      VESK_TRY(auto event, required_event(o));
      // Unlike `relay_hints`, both reference lists are required, so an entry can't lose its
      // dependencies unnoticed; one with none must say so with an empty array.
      VESK_TRY(auto refs_text, string_array(o, "event_refs", false));
      std::set<pn::EventId> refs;
      for (const auto& r : refs_text) {
        VESK_TRY(auto ref, event_id(r));
        refs.insert(ref);
      }
      VESK_TRY(auto coords, string_array(o, "addressable_refs", false));
      VESK_TRY(auto hints, string_array(o, "relay_hints", true));
      VESK_TRY(auto age, required_u64(o, "rejected_at_offset_secs"));
      // The trailing 0 stands in for the serialized size, which restore_from_disk measures again.
      out.related.push_back({id,
                             {RelatedDependencyEntry{std::move(event), std::move(refs), std::move(coords),
                                                     std::move(hints), MonoTime{}, 0},
                              age}});
    }
  }
  return out;
}

// Opened in binary so the bytes arrive without newline translation. A file that can't be opened, a
// missing one included, is an Io error; an empty file comes back as an empty string and is left to
// the parser.
Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(platform::Error("cannot open " + path.string(), platform::ErrorKind::Io));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(platform::Error("cannot read " + path.string(), platform::ErrorKind::Io));
  return ss.str();
}

}  // namespace

// Copies the index into JSON under the locks, then formats and writes it after they are released,
// so slow disk work doesn't hold up other threads. The wall clock and the monotonic clock are read
// together because the ages refer to `now` and `saved_at` to `wall`; a gap between them would
// shift every restored age.
Result<void> RejectedEventsIndex::save_to_disk(const std::filesystem::path& path) const {
  const auto wall = std::chrono::system_clock::now();
  const auto now = Clock::now();
  bj::object hot, cold, unrecoverable, related;
  {
    // All four parts are held at once, so the file shows a single moment. The locks are shared:
    // lookups continue while additions wait. The order hot, cold, unrecoverable, related is the
    // one used wherever several are held together.
    std::shared_lock l1(hot_.mu);
    std::shared_lock l2(cold_.mu);
    std::shared_lock l3(unrecoverable_.mu);
    std::shared_lock l4(related_.mu);
    for (const auto& [id, e] : hot_.entries) {
      bj::object o;
      o["event"] = e.event.to_json_value();
      o["pubkey"] = e.pubkey.hex();
      o["identifier"] = e.identifier;
      o["event_type"] = event_type_name(e.event_type);
      o["relay_hints"] = string_set(e.relay_hints);
      o["reason"] = rejection_reason_name(e.reason);
      // A steady_clock instant means nothing after a reboot, so only the distance to `now` is
      // stored.
      o["cached_at_offset_secs"] = age_secs(e.cached_at, now);
      hot[id.hex()] = std::move(o);
    }
    for (const auto& [id, e] : cold_.entries) {
      bj::object o;
      o["pubkey"] = e.pubkey.hex();
      o["identifier"] = e.identifier;
      o["event_type"] = event_type_name(e.event_type);
      o["relay_hints"] = string_set(e.relay_hints);
      o["reason"] = rejection_reason_name(e.reason);
      o["rejected_at_offset_secs"] = age_secs(e.rejected_at, now);
      cold[id.hex()] = std::move(o);
    }
    for (const auto& [id, e] : unrecoverable_.entries) {
      bj::object o;
      o["kind"] = e.kind;
      o["rejected_at_offset_secs"] = age_secs(e.rejected_at, now);
      unrecoverable[id.hex()] = std::move(o);
    }
    for (const auto& [id, e] : related_.entries) {
      bj::object o;
      o["event"] = e.event.to_json_value();
      bj::array refs;
      for (const auto& r : e.event_refs) refs.emplace_back(r.hex());
      o["event_refs"] = std::move(refs);
      o["addressable_refs"] = string_set(e.addressable_refs);
      o["relay_hints"] = string_set(e.relay_hints);
      o["rejected_at_offset_secs"] = age_secs(e.rejected_at, now);
      related[id.hex()] = std::move(o);
    }
  }
  const auto since_epoch = wall.time_since_epoch();
  // Guards the unsigned cast below, which would turn a negative time into a huge number of
  // seconds.
  if (since_epoch.count() < 0)
    return platform::fail("the system clock is before the Unix epoch", platform::ErrorKind::InvalidInput);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Only the part below a full second: 1.25 s is stored as 1 and 250000000. parse_state refuses a
  // value of 1000000000 or more here.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);

  bj::object root;
  root["version"] = 1;
  bj::object saved;
  saved["secs_since_epoch"] = static_cast<std::uint64_t>(secs.count());
  saved["nanos_since_epoch"] = static_cast<std::uint32_t>(nanos.count());
  root["saved_at"] = std::move(saved);
  root["hot_cache"] = part_object(hot_.expiry, std::move(hot));
  root["cold_index"] = part_object(cold_.expiry, std::move(cold));
  root["unrecoverable"] = part_object(unrecoverable_.expiry, std::move(unrecoverable));
  root["related_dependencies"] = std::move(related);
  return atomic_file::write(path, platform::json::pretty(root));
}

// Merges the file into the current index: nothing is cleared, and a stored entry replaces one held
// under the same id. Reading and parsing finish before the first insert, so on any error the index
// is unchanged.
Result<void> RejectedEventsIndex::restore_from_disk(const std::filesystem::path& path) {
  VESK_TRY(auto text, read_text(path));
  VESK_TRY(auto parsed, parse_state(text));
  const auto wall = std::chrono::system_clock::now();
  // Time spent down is added to every age. If the wall clock now reads earlier than the save, zero
  // is used, since a negative value would make entries younger than they were.
  const auto elapsed = wall > parsed.saved_at ? std::chrono::duration_cast<Clock::duration>(wall - parsed.saved_at)
                                              : Clock::duration::zero();
  const auto now = Clock::now();
  // Re-bases a stored age on this run's monotonic clock: 600 s at the save plus 300 s down gives
  // an instant 900 s before `now`. The cap keeps an absurd age from the file from overflowing the
  // subtraction.
  auto instant = [&](std::uint64_t age) {
    return now - (std::chrono::seconds(std::min(age, kMaxAgeSecs)) + elapsed);
  };
  {
    // Taken in the same order as in save_to_disk, which rules out a deadlock between the two. The
    // related part isn't needed yet and is locked on its own below.
    std::unique_lock l1(hot_.mu);
    std::unique_lock l2(cold_.mu);
    std::unique_lock l3(unrecoverable_.mu);
    // Entries past their expiry are inserted too; here only the related part is filtered by age.
    for (auto& [id, e] : parsed.hot) {
      e.first.cached_at = instant(e.second);
      hot_.entries[id] = std::move(e.first);
    }
    for (auto& [id, e] : parsed.cold) {
      e.first.rejected_at = instant(e.second);
      cold_.entries[id] = std::move(e.first);
    }
    for (auto& [id, e] : parsed.unrecoverable) {
      e.first.rejected_at = instant(e.second);
      unrecoverable_.entries[id] = std::move(e.first);
    }
  }
  for (auto& [id, e] : parsed.related) {
    const auto age = std::chrono::seconds(std::min(e.second, kMaxAgeSecs)) + elapsed;
    // An age equal to the expiry is already expired, matching the strict comparison in `live`.
    if (age >= related_.expiry) continue;
    // Measured from the parsed event and not read from the file, because enforce_bounds adds up
    // these sizes to keep the byte limit.
    const std::size_t size = e.first.event.json_size();
    if (size > kMaxRelatedEventBytes) continue;
    e.first.rejected_at = now - age;
    e.first.serialized_size = size;
    // Locked once per entry, after the measuring, so other threads get in between. The bounds are
    // enforced after each insert, which means the map never grows past them by more than the entry
    // just added, and an old restored entry may be evicted at once.
    std::unique_lock lock(related_.mu);
    related_.entries[id] = std::move(e.first);
    enforce_bounds(related_.entries);
  }
  return {};
}

}  // namespace vesk::sync
