// "rejected-events-cache.json": the refused-events index across restarts.
// Every instant is written as the entry's age at the save, beside the wall
// clock of the save, so that a restore can count the time the server was
// down towards every expiry.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/json.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "src/util/atomic_file.hpp"
#include "platform/async/cpus.hpp"

namespace vesk::sync {

namespace bj = boost::json;
namespace pn = platform::nostr;
using platform::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Ages beyond this are treated as this old: such an entry is long expired,
// and the re-based instant stays representable.
constexpr std::uint64_t kMaxAgeSecs = 100ull * 366 * 24 * 3600;

// The set iterates in sorted order, so equal sets give the same array text whatever order their
// strings were added in.
bj::array string_set(const std::set<std::string>& items) {
  bj::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// The expiry goes into the file beside the entries, but `parse_document` only demands that it be
// there and keeps no copy, so changing the number in a saved file does not change any lifetime.
bj::object part_object(std::chrono::seconds expiry, bj::object entries) {
  bj::object o;
  o["expiry_duration_secs"] = static_cast<std::uint64_t>(expiry.count());
  o["entries"] = std::move(entries);
  return o;
}

// ---- reading

platform::Error invalid(std::string message) { return platform::Error(std::move(message), platform::ErrorKind::InvalidInput); }

// The result points into `o` and is valid only while the parsed document lives and stays
// unchanged. A member given as null counts as present here; the callers' type checks deal with it.
Result<const bj::value*> required(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(invalid("missing field `" + std::string(key) + "`"));
  return &it->value();
}

Result<const bj::object*> required_object(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, required(o, key));
  if (!v->is_object()) return std::unexpected(invalid("invalid type for field `" + std::string(key) + "`, expected an object"));
  return &v->get_object();
}

Result<std::uint64_t> required_u64(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, required(o, key));
  auto n = platform::json::as_u64(*v);
  if (!n) return std::unexpected(invalid("invalid value for field `" + std::string(key) + "`, expected an unsigned integer"));
  return *n;
}

Result<std::string> required_string(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, required(o, key));
  if (!v->is_string()) return std::unexpected(invalid("invalid type for field `" + std::string(key) + "`, expected a string"));
  return std::string(v->get_string());
}

// `optional` excuses an absent member only. One that is present but null, or anything else than an
// array of strings, still fails, and strings given twice collapse into one.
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

// The text comes from a map key or an `event_refs` item; the error quotes it, so that the bad id
// can be searched for in the file.
Result<pn::EventId> event_id(std::string_view hex) {
  auto id = pn::EventId::from_hex(hex);
  if (!id) return std::unexpected(invalid("invalid event id `" + std::string(hex) + "`"));
  return *id;
}

// This establishes only that the event can be read. Whether it belongs to its id and carries a
// good signature is settled later by `drop_forged`, which removes one record instead of failing
// the file.
Result<pn::Event> required_event(const bj::object& o) {
  VESK_TRY(auto v, required(o, "event"));
  auto e = pn::Event::from_json(*v);
  if (!e) return std::unexpected(std::move(e).error().context("invalid field `event`"));
  return std::move(*e);
}

// The members that hot and cold records have in common. The age is left out because its member
// name differs between the two.
struct Common {
  pn::PublicKey pubkey;
  std::string identifier;
  EventType type;
  std::set<std::string> hints;
  RejectionReason reason;
};

// The members are checked in a fixed order, so a record with several bad ones reports the first in
// this order, not the first in the file.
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
  // A record without `relay_hints` loads with an empty set, and `sole_relay` then gives it no
  // source.
  VESK_TRY(c.hints, string_array(o, "relay_hints", true));
  VESK_TRY(auto reason, required_string(o, "reason"));
  auto r = rejection_reason_from_name(reason);
  if (!r)
    return std::unexpected(
        invalid("unknown variant `" + reason + "`, expected `DoesNotListService`, `MaintainerNotYetValid` or `Other`"));
  c.reason = *r;
  return c;
}

// ---- the reader: Boost.JSON builds the document while a handler of its
// own checks the members of every record (a repeated one fails the file,
// as a repeated event id in a map does not: the later one wins). Positions
// are only worked out when an error is reported.

enum class Ctx : std::uint8_t {
  // The `Entries` contexts and `RelatedMap` are maps keyed by event id, so they have no known
  // member names. `Other` is where checking stops: whatever is nested below it is `Other` as well.
  Root, SavedAt, HotPart, ColdPart, UnrecPart, HotEntries, ColdEntries, UnrecEntries, RelatedMap,
  HotRecord, ColdRecord, UnrecRecord, RelatedRecord, Event, Other
};

// A name's index in its list is also its bit in `Frame::seen`, so a list may hold at most 32
// names. The arrays are static because the returned span, and the views kept in `Frame::member`,
// outlive the call.
std::span<const std::string_view> known_members(Ctx c) {
  static constexpr std::array<std::string_view, 6> root{"version", "saved_at", "hot_cache", "cold_index",
                                                        "unrecoverable", "related_dependencies"};
  static constexpr std::array<std::string_view, 2> saved{"secs_since_epoch", "nanos_since_epoch"};
  static constexpr std::array<std::string_view, 2> part{"expiry_duration_secs", "entries"};
  static constexpr std::array<std::string_view, 7> hot{"event", "pubkey", "identifier", "event_type",
                                                       "relay_hints", "reason", "cached_at_offset_secs"};
  static constexpr std::array<std::string_view, 6> cold{"pubkey", "identifier", "event_type",
                                                        "relay_hints", "reason", "rejected_at_offset_secs"};
  static constexpr std::array<std::string_view, 2> unrec{"kind", "rejected_at_offset_secs"};
  static constexpr std::array<std::string_view, 5> related{"event", "event_refs", "addressable_refs", "relay_hints",
                                                           "rejected_at_offset_secs"};
  static constexpr std::array<std::string_view, 7> event{"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
  switch (c) {
    case Ctx::Root: return root;
    case Ctx::SavedAt: return saved;
    case Ctx::HotPart: case Ctx::ColdPart: case Ctx::UnrecPart: return part;
    case Ctx::HotRecord: return hot;
    case Ctx::ColdRecord: return cold;
    case Ctx::UnrecRecord: return unrec;
    case Ctx::RelatedRecord: return related;
    case Ctx::Event: return event;
    // Maps and `Other` get an empty list, which makes `on_key` skip the check for repeated names.
    default: return {};
  }
}

// What an object opened as the value of member `member` of a `parent` is.
Ctx child_context(Ctx parent, std::string_view member) {
  // For example, "hot_cache" in `Root` opens a `HotPart`, its "entries" a `HotEntries`, any id in
  // there a `HotRecord`, and that record's "event" an `Event`. For the id maps the member name is
  // not looked at.
  switch (parent) {
    case Ctx::Root:
      if (member == "saved_at") return Ctx::SavedAt;
      if (member == "hot_cache") return Ctx::HotPart;
      if (member == "cold_index") return Ctx::ColdPart;
      if (member == "unrecoverable") return Ctx::UnrecPart;
      if (member == "related_dependencies") return Ctx::RelatedMap;
      return Ctx::Other;
    case Ctx::HotPart: return member == "entries" ? Ctx::HotEntries : Ctx::Other;
    case Ctx::ColdPart: return member == "entries" ? Ctx::ColdEntries : Ctx::Other;
    case Ctx::UnrecPart: return member == "entries" ? Ctx::UnrecEntries : Ctx::Other;
    case Ctx::HotEntries: return Ctx::HotRecord;
    case Ctx::ColdEntries: return Ctx::ColdRecord;
    case Ctx::UnrecEntries: return Ctx::UnrecRecord;
    case Ctx::RelatedMap: return Ctx::RelatedRecord;
    case Ctx::HotRecord: case Ctx::RelatedRecord: return member == "event" ? Ctx::Event : Ctx::Other;
    default: return Ctx::Other;
  }
}

// The parser calls these methods in document order. Values pile up on `st`, and the end of each
// object or array folds its items into one value; `frames` runs alongside and tells which kind of
// object is open. Returning false stops the parse.
struct CacheHandler {
  // `basic_parser` requires these four limits from its handler. The largest possible value means
  // that only the size of the text bounds an object, array, key or string.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // There is one frame for each open object or array. `member` refers to a static name or a
  // literal, never to `key`, which is cleared after every member.
  struct Frame {
    Ctx ctx;
    std::uint32_t seen = 0;       // bits of known members already given
    std::string_view member;      // the known member being read, or empty
  };
  bj::value_stack st;
  std::vector<Frame> frames;
  // Collects the pieces of the member name being read; empty between names.
  std::string key;
  // The parser's error code is the same for a repeated member and for plain bad syntax, so this
  // string is what lets `read_document` tell them apart.
  std::string duplicate;  // set when a record repeats a member

  // Must run before the new frame is pushed, since it derives the context from the frame of the
  // enclosing object. With no frame open, the value is the document itself.
  Ctx next_context() const {
    if (frames.empty()) return Ctx::Root;
    const auto& top = frames.back();
    if (top.ctx == Ctx::Other) return Ctx::Other;
    return child_context(top.ctx, top.member);
  }
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    frames.push_back({next_context(), 0, {}});
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    frames.pop_back();
    // `n` is the number of members; their keys and values are the topmost items on the stack and
    // are replaced by one object. With equal keys the last value is kept, which gives id maps
    // their later-one-wins rule.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    // An array needs a frame of its own. Without it, an object inside the array would take its
    // context from the member that holds the array, and be checked as if it were that member's
    // value.
    frames.push_back({Ctx::Other, 0, {}});
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    frames.pop_back();
    st.push_array(n);
    return true;
  }
  // A long or escaped name can arrive in several pieces. They are joined here, and `on_key` adds
  // the last one before comparing, so the comparison sees the whole decoded name.
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s);
    auto& top = frames.back();
    // Cleared first, so that the value of an unknown member is not taken for the value of the
    // known one before it.
    top.member = {};
    const auto known = known_members(top.ctx);
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i] != key) continue;
      // Take an unrecoverable record with "kind" twice: the first sets bit 0 of `seen`, the second
      // finds it set and stops the parse. Unknown names have no bit and may repeat.
      if (top.seen & (1u << i)) {
        duplicate = key;
        // A handler that returns false has to supply the error code itself.
        ec = bj::error::syntax;
        return false;
      }
      top.seen |= 1u << i;
      top.member = known[i];
    }
    // Map members (event ids) pick their record type from the map alone.
    if (known.empty() && top.ctx != Ctx::Other) top.member = "*";
    // The name goes onto the stack before `key` is emptied for the next member.
    st.push_key(key);
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    // The pieces wait on the stack until `on_string` delivers the last one and completes the
    // value.
    st.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  // The digits can be ignored here because the finished number arrives through one of the three
  // methods below.
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
    st.push_int64(v);
    return true;
  }
  // Boost.JSON reports an integer as unsigned only when it is too large for a signed 64-bit value,
  // so an ordinary age or kind arrives through `on_int64`.
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
    st.push_uint64(v);
    return true;
  }
  bool on_double(double v, std::string_view, boost::system::error_code&) {
    st.push_double(v);
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    st.push_bool(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  // The default parse options reject comments, but the parser still needs both methods to compile.
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// " at line L column C" of the last byte read when `consumed` bytes were.
std::string line_column(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

// Where the object reached by `path` (member names from the root; the last
// of repeated members) closes, as bytes read up to its "}". The text is
// valid JSON already.
std::size_t object_end(std::string_view text, const std::vector<std::string>& path) {
  // `key` is the name last read in this object, as raw text between the quotes. Taken together,
  // the keys of the open objects spell the path to the current position.
  struct Open {
    bool object;
    std::string_view key;
  };
  std::vector<Open> open;
  // If nothing matches the path, the position reported is the end of the text.
  std::size_t found = text.size();
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Strings are stepped over whole, so that braces, brackets and commas in an event's content
      // do not count as structure. A backslash skips the character after it, so an escaped quote
      // does not end the string.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (expect_key && !open.empty()) open.back().key = text.substr(i + 1, j - i - 1);
      // The next string is a value until a comma or an opening brace says otherwise; without this,
      // a string value would replace the key it belongs to.
      expect_key = false;
      i = j;
    } else if (c == '{' || c == '[') {
      open.push_back({c == '{', {}});
      expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      // For the path "hot_cache", "entries" the brace sought closes the third open object: the
      // root, the part and the map itself. An empty path matches the closing brace of the root.
      if (c == '}' && open.size() == path.size() + 1) {
        bool same = true;
        for (std::size_t k = 0; k < path.size() && same; ++k) same = open[k].object && open[k].key == path[k];
        // The scan goes on after a match, so a later object under the same path overrides it, just
        // as the later value wins in the parsed document.
        if (same) found = i + 1;
      }
      if (!open.empty()) open.pop_back();
    } else if (c == ',') {
      // A comma inside an array separates values, so a string after it is not a key.
      expect_key = !open.empty() && open.back().object;
    }
  }
  return found;
}

// Reads the document, failing on a repeated record member or bad JSON.
Result<bj::value> read_document(std::string_view text) {
  bj::basic_parser<CacheHandler> p(bj::parse_options{});
  // The document lives only while the restore reads it: one arena, freed
  // at once.
  p.handler().st.reset(bj::make_shared_resource<bj::monotonic_resource>());
  boost::system::error_code ec;
  // The first argument says that no more input follows, so a document cut off in the middle is an
  // error and not a pause.
  const std::size_t consumed = p.write_some(false, text.data(), text.size(), ec);
  // Tested before `ec`, which is set in this case too and would give only a general syntax
  // message.
  if (!p.handler().duplicate.empty())
    return std::unexpected(invalid("duplicate field `" + p.handler().duplicate + "`" + line_column(text, consumed)));
  // The reader stops before the byte it could not take; name that byte.
  if (ec) return std::unexpected(invalid(ec.message() + line_column(text, consumed + 1)));
  // The value shares ownership of the arena, so it stays valid after the parser is gone.
  return p.handler().st.release();
}

// What a restore inserts, with each age in whole seconds at the save.
struct Parsed {
  // The entries below carry empty instants, because an age becomes an instant only once the
  // restore has read its own clocks.
  std::chrono::system_clock::time_point saved_at;
  std::vector<std::pair<pn::EventId, std::pair<HotCacheEntry, std::uint64_t>>> hot;
  std::vector<std::pair<pn::EventId, std::pair<ColdIndexEntry, std::uint64_t>>> cold;
  std::vector<std::pair<pn::EventId, std::pair<UnrecoverableEntry, std::uint64_t>>> unrecoverable;
  std::vector<std::pair<pn::EventId, std::pair<RelatedDependencyEntry, std::uint64_t>>> related;
};

// The records of a parsed document; `where` follows the object being read,
// so that an error can name its position.
Result<Parsed> parse_document(const bj::value& doc, std::vector<std::string>& where) {
  // `where` is set before the members of an object are read, never after, so at any early return
  // it still names the object at fault. `parse_state` turns it into a line and column.
  if (!doc.is_object()) return std::unexpected(invalid("invalid type: expected an object"));
  const bj::object& root = doc.get_object();
  Parsed out;
  // The version has to be present and fit 32 bits, but its value selects nothing: the same layout
  // is read for each number.
  VESK_TRY(auto version, required_u64(root, "version"));
  if (version > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid("invalid value for field `version`"));

  VESK_TRY(auto saved, required_object(root, "saved_at"));
  where = {"saved_at"};
  // Unknown members are refused here, whereas the parts and records below ignore unknown members
  // of their own.
  for (const auto& m : *saved)
    if (m.key() != "secs_since_epoch" && m.key() != "nanos_since_epoch")
      return std::unexpected(invalid("unknown field `" + std::string(m.key()) +
                                     "`, expected `secs_since_epoch` or `nanos_since_epoch`"));
  VESK_TRY(auto secs, required_u64(*saved, "secs_since_epoch"));
  VESK_TRY(auto nanos, required_u64(*saved, "nanos_since_epoch"));
  // One second is held back so that adding the nanoseconds cannot overflow. With a 64-bit
  // nanosecond clock the maximum is 9223372036 whole seconds, the limit 9223372035, and
  // 0.999999999 more still fits.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count()) - 1;
  if (nanos >= 1'000'000'000 || secs > kMaxSecs) return std::unexpected(invalid("invalid value for field `saved_at`"));
  out.saved_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));

  // A part object's entries, each read by `record` at its own position.
  auto part = [&](const bj::object& o, const char* name, auto record) -> Result<void> {
    where = {name};
    // Checked for presence and type, then discarded.
    VESK_TRY_VOID(required_u64(o, "expiry_duration_secs"));
    VESK_TRY(auto entries, required_object(o, "entries"));
    // `where` goes back to the map for each entry, since an unreadable id is an error of the map;
    // it moves on to the record only once the id and the type hold.
    for (const auto& m : *entries) {
      where = {name, "entries"};
      VESK_TRY(auto id, event_id(m.key()));
      if (!m.value().is_object()) return std::unexpected(invalid(std::string("invalid type for an entry of `") + name + "`"));
      where = {name, "entries", std::string(m.key())};
      VESK_TRY_VOID(record(id, m.value().get_object()));
    }
    return {};
  };

  where = {};
  VESK_TRY(auto hot, required_object(root, "hot_cache"));
  VESK_TRY_VOID(part(*hot, "hot_cache", [&](const pn::EventId& id, const bj::object& o) -> Result<void> {
    VESK_TRY(auto event, required_event(o));
    VESK_TRY(auto c, common_fields(o));
    VESK_TRY(auto age, required_u64(o, "cached_at_offset_secs"));
    // The empty instant, source and zero size are placeholders that `restore_from_disk` fills in
    // for the records that pass the signature check.
    out.hot.push_back({id, {HotCacheEntry{std::move(event), c.pubkey, std::move(c.identifier), c.type,
                                          std::move(c.hints), c.reason, MonoTime{}, std::nullopt, 0},
                            age}});
    return {};
  }));

  where = {};
  VESK_TRY(auto cold, required_object(root, "cold_index"));
  VESK_TRY_VOID(part(*cold, "cold_index", [&](const pn::EventId& id, const bj::object& o) -> Result<void> {
    VESK_TRY(auto c, common_fields(o));
    VESK_TRY(auto age, required_u64(o, "rejected_at_offset_secs"));
    out.cold.push_back(
        {id, {ColdIndexEntry{c.pubkey, std::move(c.identifier), c.type, std::move(c.hints), c.reason, MonoTime{}, std::nullopt}, age}});
    return {};
  }));

  // Unlike the hot and cold parts, this one may be missing and then restores nothing. If it is
  // there, it must be well formed.
  if (auto it = root.find("unrecoverable"); it != root.end()) {
    where = {};
    if (!it->value().is_object()) return std::unexpected(invalid("invalid type for field `unrecoverable`"));
    VESK_TRY_VOID(part(it->value().get_object(), "unrecoverable",
                       [&](const pn::EventId& id, const bj::object& o) -> Result<void> {
                         VESK_TRY(auto kind, required_u64(o, "kind"));
                         // Without this bound the cast below would wrap, and a kind of 65536 would
                         // become 0.
                         if (kind > 0xffff) return std::unexpected(invalid("invalid value for field `kind`"));
                         VESK_TRY(auto age, required_u64(o, "rejected_at_offset_secs"));
                         out.unrecoverable.push_back(
                             {id, {UnrecoverableEntry{static_cast<std::uint16_t>(kind), MonoTime{}, std::nullopt}, age}});
                         return {};
                       }));
  }

  // Also optional. Its ids sit directly in the member, with no expiry or "entries" around them, so
  // `part` cannot read it.
  if (auto it = root.find("related_dependencies"); it != root.end()) {
    where = {};
    if (!it->value().is_object()) return std::unexpected(invalid("invalid type for field `related_dependencies`"));
    for (const auto& m : it->value().get_object()) {
      where = {"related_dependencies"};
      VESK_TRY(auto id, event_id(m.key()));
      if (!m.value().is_object()) return std::unexpected(invalid("invalid type for a related dependency entry"));
      where = {"related_dependencies", std::string(m.key())};
      const auto& o = m.value().get_object();
      VESK_TRY(auto event, required_event(o));
      VESK_TRY(auto refs_text, string_array(o, "event_refs", false));
      std::set<pn::EventId> refs;
      // One unreadable reference fails the whole file, as any other malformed value does.
      for (const auto& r : refs_text) {
        VESK_TRY(auto ref, event_id(r));
        refs.insert(ref);
      }
      VESK_TRY(auto coords, string_array(o, "addressable_refs", false));
      VESK_TRY(auto hints, string_array(o, "relay_hints", true));
      VESK_TRY(auto age, required_u64(o, "rejected_at_offset_secs"));
      out.related.push_back({id,
                             {RelatedDependencyEntry{std::move(event), std::move(refs), std::move(coords),
                                                     std::move(hints), MonoTime{}, 0},
                              age}});
    }
  }
  return out;
}

Result<Parsed> parse_state(std::string_view text) {
  // Errors from here already carry a position and pass through unchanged. Only those of
  // `parse_document` need the second scan of the text, so a good file never pays for it.
  VESK_TRY(auto doc, read_document(text));
  std::vector<std::string> where;
  auto parsed = parse_document(doc, where);
  if (!parsed)
    return std::unexpected(invalid(parsed.error().display() + line_column(text, object_end(text, where))));
  return parsed;
}

// An event kept in full must be the one its id names, signed by its author.
bool authentic(const pn::EventId& filed_under, const pn::Event& event) {
  // The cheap comparison runs first and spares a misfiled event the rest. Both verifications are
  // needed: a Nostr signature covers the id, and the id is a hash of the event's other fields.
  return event.id == filed_under && event.verify_id() && event.verify_signature();
}

// Drops the records whose event is not authentic. Signature checks are most
// of a restore's work, so a large file spreads them over a few threads.
template <class Records>
void drop_forged(Records& records) {
  // One char per record, not `vector<bool>`, whose packed bits would make threads working on
  // neighbouring records write to the same byte.
  std::vector<char> ok(records.size(), 0);
  auto check = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) ok[i] = authentic(records[i].first, records[i].second.first.event);
  };
  constexpr std::size_t kPerThread = 512;
  // With enough processors, 1000 records give 1000 / 512 + 1 = 2 threads and 5000 give 10, cut to
  // 8. An empty list gives 1, so the division below has a divisor.
  const std::size_t threads =
      std::min<std::size_t>({platform::async::usable_cpus(), 8, records.size() / kPerThread + 1});
  {
    // The threads join when this block ends, so every verdict is in place before the records are
    // erased.
    std::vector<std::jthread> workers;
    // Rounded up so that no record is left over: 1025 records on 3 threads make chunks of 342, and
    // the last range is clamped to 684 up to 1025.
    const std::size_t chunk = (records.size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t)
      workers.emplace_back(check, std::min(records.size(), t * chunk), std::min(records.size(), (t + 1) * chunk));
    // The calling thread takes the first chunk, so a small file starts no thread at all.
    check(0, std::min(records.size(), chunk));
  }
  // The predicate sees a record but not its index. The counter supplies it, which relies on the
  // records being visited once each and in order.
  std::size_t i = 0;
  std::erase_if(records, [&](const auto&) { return !ok[i++]; });
}

// The relay a restored entry counts against: its one relay, if it has one.
std::optional<std::string> sole_relay(const std::set<std::string>& hints) {
  // With two or more hints it is open which relay the entry came from, so none is charged.
  if (hints.size() != 1) return std::nullopt;
  return *hints.begin();
}

Result<std::string> read_text(const std::filesystem::path& path) {
  // One read into a string of the file's size: the file can be large.
  std::error_code ec;
  // A path that does not exist ends here as well, since the error code form returns false and does
  // not throw.
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(platform::Error("cannot read " + path.string() + ": not a regular file", platform::ErrorKind::Io));
  // Opened at its end, so that the position is the size; a failed query gives -1, which is caught
  // below.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(platform::Error("cannot open " + path.string(), platform::ErrorKind::Io));
  const auto size = static_cast<std::streamoff>(in.tellg());
  if (size < 0) return std::unexpected(platform::Error("cannot read " + path.string(), platform::ErrorKind::Io));
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  // Getting fewer bytes than the size promised is an error, for instance when the file shrank in
  // between. An empty file passes and fails later as bad JSON.
  if (!in.read(text.data(), size))
    return std::unexpected(platform::Error("cannot read " + path.string(), platform::ErrorKind::Io));
  return text;
}

}  // namespace

Result<void> RejectedEventsIndex::save_to_disk(const std::filesystem::path& path) const {
  // Both clocks are read side by side, so the ages and `saved_at` describe the same moment.
  const auto wall = wall_now();
  const auto now = this->now();
  bj::object hot, cold, unrecoverable, related;
  {
    // The four locks are held together, so the file shows one state of the index.
    // `restore_from_disk` takes the first three in the same order; keep it that way, or the two
    // could deadlock.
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
      // An age is stored because a steady clock's reading means nothing to another run of the
      // system.
      o["cached_at_offset_secs"] = whole_seconds_since(now, e.cached_at);
      hot[id.hex()] = std::move(o);
    }
    // A cold record is a hot one without the event, and its age has another member name, which the
    // reader expects.
    for (const auto& [id, e] : cold_.entries) {
      bj::object o;
      o["pubkey"] = e.pubkey.hex();
      o["identifier"] = e.identifier;
      o["event_type"] = event_type_name(e.event_type);
      o["relay_hints"] = string_set(e.relay_hints);
      o["reason"] = rejection_reason_name(e.reason);
      o["rejected_at_offset_secs"] = whole_seconds_since(now, e.rejected_at);
      cold[id.hex()] = std::move(o);
    }
    for (const auto& [id, e] : unrecoverable_.entries) {
      bj::object o;
      o["kind"] = e.kind;
      o["rejected_at_offset_secs"] = whole_seconds_since(now, e.rejected_at);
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
      o["rejected_at_offset_secs"] = whole_seconds_since(now, e.rejected_at);
      related[id.hex()] = std::move(o);
    }
  }
  const auto since_epoch = wall.time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below. Returning here
  // leaves the file on disk untouched.
  if (since_epoch.count() < 0)
    return platform::fail("the system clock is before the Unix epoch", platform::ErrorKind::InvalidInput);
  // The cast drops the fraction, so 12.5 seconds become 12 and 500000000 nanoseconds, always
  // within the range the reader accepts.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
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
  // Formatting and writing happen after the locks are released, so a slow disk does not hold up
  // the index.
  return atomic_file::write(path, platform::json::pretty(root));
}

// The file is read and parsed completely before the index is touched, so a malformed one returns
// its error and leaves the index as it was.
Result<void> RejectedEventsIndex::restore_from_disk(const std::filesystem::path& path) {
  VESK_TRY(auto text, read_text(path));
  VESK_TRY(auto parsed, parse_state(text));
  // Events kept in full are checked before any lock: a record whose event
  // is not the one it is filed under, or is not signed by its author, is
  // dropped alone.
  drop_forged(parsed.hot);
  drop_forged(parsed.related);

  const auto wall = wall_now();
  // If the wall clock was set back since the save, the time in between counts as zero; a negative
  // value would make entries younger than they were.
  const auto elapsed = wall > parsed.saved_at ? std::chrono::duration_cast<Clock::duration>(wall - parsed.saved_at)
                                              : Clock::duration::zero();
  const auto now = this->now();
  // An entry 600 seconds old at the save, restored 300 seconds later, is placed 900 seconds before
  // now. The cap is 3162240000 seconds, about 3.2e18 nanoseconds, which a signed 64-bit count can
  // hold; an arbitrary number from the file might not fit.
  auto instant = [&](std::uint64_t age) {
    return now - (std::chrono::seconds(std::min(age, kMaxAgeSecs)) + elapsed);
  };
  // Built before the locks are taken.
    std::vector<std::pair<pn::EventId, HotCacheEntry>> hot;
    hot.reserve(parsed.hot.size());
    for (auto& [id, e] : parsed.hot) {
      e.first.cached_at = instant(e.second);
      e.first.source = sole_relay(e.first.relay_hints);
      e.first.serialized_size = e.first.event.json_size();
      hot.emplace_back(id, std::move(e.first));
    }
    std::vector<std::pair<pn::EventId, ColdIndexEntry>> cold;
    cold.reserve(parsed.cold.size());
    for (auto& [id, e] : parsed.cold) {
      e.first.rejected_at = instant(e.second);
      e.first.source = sole_relay(e.first.relay_hints);
      cold.emplace_back(id, std::move(e.first));
    }
    // These records have no relay hints, so their source stays unset.
    std::vector<std::pair<pn::EventId, UnrecoverableEntry>> unrecoverable;
    unrecoverable.reserve(parsed.unrecoverable.size());
    for (auto& [id, e] : parsed.unrecoverable) {
      e.first.rejected_at = instant(e.second);
      unrecoverable.emplace_back(id, std::move(e.first));
    }
  {
    // `put_many` is called with the locks already held, and all three are held across the three
    // calls, so a save cannot record a half-restored state of these parts.
    std::unique_lock l1(hot_.mu);
    std::unique_lock l2(cold_.mu);
    std::unique_lock l3(unrecoverable_.mu);
    hot_.put_many(std::move(hot));
    cold_.put_many(std::move(cold));
    unrecoverable_.put_many(std::move(unrecoverable));
  }
  for (auto& [id, e] : parsed.related) {
    // The age is worked out here and not through `instant`, because it is first compared with the
    // expiry. An entry exactly as old as the expiry is already left out.
    const auto age = std::chrono::seconds(std::min(e.second, kMaxAgeSecs)) + elapsed;
    if (age >= related_.expiry) continue;
    const auto size = serialized_event_bytes(e.first.event);
    // An event that cannot be measured or is too large is skipped alone; the rest still load.
    if (!size || *size > kMaxRelatedEventBytes) continue;
    e.first.rejected_at = now - age;
    e.first.serialized_size = *size;
    // Taken anew for each entry, so other users of this map can get in between. A restored entry
    // replaces one recorded under the same id, and the bounds are applied before the lock is
    // released.
    std::unique_lock lock(related_.mu);
    related_.entries.insert_or_assign(id, std::move(e.first));
    enforce_bounds(related_.entries);
  }
  // The gauges would otherwise read 0 until the next recording or sweep.
  publish_sizes("announcement");
  publish_sizes("state");
  return {};
}

}  // namespace vesk::sync
