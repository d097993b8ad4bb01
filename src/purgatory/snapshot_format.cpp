/*
 * Turns a snapshot Document into pretty-printed JSON text and back. Writing fills one JSON object
 * per record in a fixed member order and gives up at the first time or path that cannot be
 * expressed. Reading parses the text into a Node tree, lets Record sort each record's values into
 * numbered slots, and has the read functions pick them up by slot index. The index given to at()
 * or optional() must therefore follow the field list passed to Record::read. Records only point
 * into the tree, while the finished Document owns its data; the first error ends the reading, so
 * no partial Document comes out.
 */
#include "src/purgatory/snapshot_format.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cassert>
#include <initializer_list>
#include <limits>

#include "platform/base/json.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/purgatory/json_tree.hpp"
#include "src/purgatory/json_values.hpp"

namespace vesk::purgatory::snapshot {

namespace bj = boost::json;
namespace pn = platform::nostr;
using json_tree::Node;
using platform::fail;
using platform::Result;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// ---------------------------------------------------------------- writing

Result<bj::value> write_time(SysTime t) { return json::system_time_to_json(t); }

// The order of assignment is the order in the file, and it matches the field list in
// read_announcement, so that the object and array forms agree. A member added here needs its place
// in that list too.
Result<bj::value> write_announcement(const AnnouncementRecord& r) {
  bj::object o;
  o["event"] = r.event.to_json_value();
  o["identifier"] = r.identifier;
  o["owner"] = json::public_key_to_json(r.owner);
  VESK_TRY(auto path, json::path_to_json(r.repo_path));
  o["repo_path"] = std::move(path);
  bj::array relays;
  // The relays come from a std::set, so they are written sorted and without duplicates, and equal
  // sets give equal text.
  for (const auto& url : r.relays) relays.emplace_back(url);
  o["relays"] = std::move(relays);
  o["created_at_offset_secs"] = r.created_at_offset_secs;
  o["expires_at_offset_secs"] = r.expires_at_offset_secs;
  return bj::value(std::move(o));
}

bj::value write_state(const StateRecord& r) {
  bj::object o;
  o["event"] = r.event.to_json_value();
  o["identifier"] = r.identifier;
  o["author"] = json::public_key_to_json(r.author);
  o["created_at_offset_secs"] = r.created_at_offset_secs;
  o["expires_at_offset_secs"] = r.expires_at_offset_secs;
  // Written every time, although read_state also accepts a record without it.
  o["source"] = json::event_source_to_json(r.source);
  return o;
}

bj::value write_pr(const PrRecord& r) {
  bj::object o;
  // A placeholder has no event and is written with an explicit null, which read_pr treats the same
  // as an absent member.
  o["event"] = r.event ? r.event->to_json_value() : bj::value(nullptr);
  o["commit"] = r.commit;
  o["created_at_offset_secs"] = r.created_at_offset_secs;
  o["expires_at_offset_secs"] = r.expires_at_offset_secs;
  o["source"] = json::event_source_to_json(r.source);
  o["prs_scope"] = json::prs_scope_to_json(r.prs_scope);
  bj::array refs;
  for (const auto& ref : r.standard_refs) refs.push_back(json::standard_pr_ref_to_json(ref));
  o["standard_refs"] = std::move(refs);
  return o;
}

// ---------------------------------------------------------------- reading

struct Field {
  // Compared with member names exactly, case included.
  std::string_view name;
  // Allows the field to be absent. In the array form that works only at the end, since values are
  // matched by position.
  bool has_default = false;
};

// One record, given as an object or as an array of its values in order.
class Record {
 public:
  // Fills one slot per field and leaves the others null. The object form does not report missing
  // fields here, so callers run check_required() before at(). `n` has to outlive the result, which
  // keeps pointers into it.
  static Result<Record> read(const Node& n, std::string_view type, std::initializer_list<Field> fields,
                             bool allow_unknown = true) {
    Record r(type, fields);
    if (n.kind == Node::Kind::Array) {
      // Surplus items fail even when unknown members are allowed, because an item without a name
      // cannot be matched to a field.
      if (n.items.size() > r.fields_.size()) return r.invalid_length(n.items.size());
      // For the six fields of a state record, five items pass and leave the slot of `source` null,
      // as it has a default. Four items fail at i = 4, the required `expires_at_offset_secs`.
      for (std::size_t i = 0; i < r.fields_.size(); ++i) {
        if (i < n.items.size())
          r.values_[i] = &n.items[i];
        else if (!r.fields_[i].has_default)
          return r.invalid_length(n.items.size());
      }
      return r;
    }
    if (n.kind != Node::Kind::Object)
      return fail(fmt::format("invalid type: {}, expected {}", json_tree::describe(n), type));
    for (const auto& [name, value] : n.members) {
      std::size_t i = 0;
      while (i < r.fields_.size() && r.fields_[i].name != name) ++i;
      if (i == r.fields_.size()) {
        // The value of an unknown member is skipped without being checked, so a file with
        // additional members still loads.
        if (allow_unknown) continue;
        std::vector<std::string> names;
        for (const auto& f : r.fields_) names.push_back(fmt::format("`{}`", f.name));
        return fail(fmt::format("unknown field `{}`, expected {}", name, fmt::join(names, " or ")));
      }
      // A filled slot means the name came before. Slots hold the node's address, so an explicit
      // null counts as present and its repetition is refused as well.
      if (r.values_[i]) return fail(fmt::format("duplicate field `{}`", name));
      r.values_[i] = &value;
    }
    return r;
  }

  // The first field without a default that is absent, in field order.
  Result<void> check_required() const {
    // Reports just one field: a state record lacking both `event` and `author` names `event`.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!fields_[i].has_default && !values_[i]) return fail(fmt::format("missing field `{}`", fields_[i].name));
    return {};
  }
  // A field without a default, once check_required() has passed.
  const Node& at(std::size_t i) const {
    // Fields with a default have to go through optional(), even when they are present, so a null
    // slot is never dereferenced here.
    assert(!fields_[i].has_default && values_[i]);
    return *values_[i];
  }
  // Absent (left off, or missing in an object) gives nullptr.
  const Node* optional(std::size_t i) const { return values_[i]; }

 private:
  Record(std::string_view type, std::initializer_list<Field> fields)
      : type_(type), fields_(fields), values_(fields_.size(), nullptr) {}
  // Names the full field count even if some fields have defaults: a state record of four items
  // gives "invalid length 4, expected struct SerializableStatePurgatoryEntry with 6 elements".
  std::unexpected<platform::Error> invalid_length(std::size_t n) const {
    return fail(fmt::format("invalid length {}, expected {} with {} elements", n, type_, fields_.size()));
  }

  // A view, not a copy; the callers here pass string literals, which outlive the record.
  std::string_view type_;
  std::vector<Field> fields_;
  // Parallel to `fields_`, with null for an absent field. The pointers lead into the tree given to
  // read() and are not owned.
  std::vector<const Node*> values_;
};

std::unexpected<platform::Error> invalid_type(const Node& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", json_tree::describe(n), expected));
}

// A JSON array read item by item; the first bad item fails the whole.
template <class T, class ReadItem>
Result<std::vector<T>> read_list(const Node& n, ReadItem&& read_item) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<T> out;
  // An empty array gives an empty vector, not an error.
  for (const auto& item : n.items) {
    VESK_TRY(auto value, read_item(item));
    out.push_back(std::move(value));
  }
  return out;
}

// Accepts a non-negative integer whether the tree holds it as Uint or as Int. `name` is the type
// named in the error messages.
Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  std::uint64_t v = 0;
  if (n.kind == Node::Kind::Uint) {
    v = n.uint_value;
  } else if (n.kind == Node::Kind::Int) {
    // Has to come before the cast: -1 would become 2^64-1 and pass the limit of a u64.
    if (n.int_value < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", n.int_value, name));
    v = static_cast<std::uint64_t>(n.int_value);
  } else {
    return invalid_type(n, name);
  }
  // For a u32, 4294967295 passes and 4294967296 is refused, so the narrowing in read_u32 loses
  // nothing.
  if (v > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
  return v;
}

Result<std::uint64_t> read_u64(const Node& n) {
  return read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> read_u32(const Node& n) {
  VESK_TRY(auto v, read_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(v);
}

Result<std::string> read_string(const Node& n) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  return n.string;
}

Result<pn::PublicKey> read_public_key(const Node& n) {
  VESK_TRY(auto text, read_string(n));
  auto key = pn::parse_public_key(text);
  if (!key) return fail(fmt::format("invalid value: string \"{}\", expected a 64-digit hex public key or npub", text));
  return *key;
}

Result<pn::Event> read_event(const Node& n) {
  // Tested first so that a wrong JSON type is named as such, instead of surfacing as a failure
  // inside the event parser.
  if (n.kind != Node::Kind::Object) return invalid_type(n, "a Nostr event object");
  auto e = pn::Event::from_json(json_tree::to_value(n));
  if (!e) return platform::ctx(std::move(e), "invalid Nostr event");
  return e;
}

Result<EventSource> read_source(const Node& n) { return json::event_source_from_json(json_tree::to_value(n)); }

// Takes seconds and nanoseconds since the epoch and refuses what does not fit a signed 64-bit
// count of nanoseconds. Passing false makes this the one record that rejects unknown members.
Result<SysTime> read_time(const Node& n) {
  VESK_TRY(auto r, Record::read(n, "struct SystemTime", {{"secs_since_epoch"}, {"nanos_since_epoch"}}, false));
  VESK_TRY_VOID(r.check_required());
  VESK_TRY(auto secs, read_u64(r.at(0)));
  VESK_TRY(auto nanos, read_u32(r.at(1)));
  // Nanoseconds past a second carry into the seconds.
  const std::uint64_t carry = nanos / 1'000'000'000u;
  // With secs = 10 and nanos = 2500000000, the carry is 2 and the remainder 500000000, which gives
  // 12.5 seconds. A u32 can carry at most 4, so `kMaxSecs - carry` below cannot wrap.
  const std::uint64_t rem = nanos % 1'000'000'000u;
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Bounds the sum before it is formed, so neither the addition nor the later multiplication by
  // 10^9 can overflow.
  if (secs > kMaxSecs - carry) return fail("overflow deserializing SystemTime");
  const std::uint64_t total = secs + carry;
  // Matters only in the last representable second: with a total of 9223372036 seconds, the
  // remainder may be at most 854775807.
  if (total * 1'000'000'000 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - rem)
    return fail("overflow deserializing SystemTime");
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(total * 1'000'000'000 + rem));
  // On a platform whose system clock ticks more coarsely than a nanosecond, the cast drops the
  // finer part.
  return SysTime(std::chrono::duration_cast<SysTime::duration>(ns));
}

Result<StandardPrRef> read_standard_ref(const Node& n) {
  VESK_TRY(auto r, Record::read(n, "struct StandardPrRef", {{"owner"}, {"identifier"}, {"commit"}}));
  VESK_TRY_VOID(r.check_required());
  VESK_TRY(auto owner, read_public_key(r.at(0)));
  VESK_TRY(auto identifier, read_string(r.at(1)));
  VESK_TRY(auto commit, read_string(r.at(2)));
  return StandardPrRef{owner, std::move(identifier), std::move(commit)};
}

Result<std::optional<PrsPlaceholderScope>> read_scope(const Node* n) {
  // An absent member and an explicit null both mean that there is no scope.
  if (!n || n->kind == Node::Kind::Null) return std::optional<PrsPlaceholderScope>{};
  VESK_TRY(auto r, Record::read(*n, "struct PrsPlaceholderScope", {{"submitter"}, {"identifier"}}));
  VESK_TRY_VOID(r.check_required());
  VESK_TRY(auto submitter, read_public_key(r.at(0)));
  VESK_TRY(auto identifier, read_string(r.at(1)));
  return std::optional<PrsPlaceholderScope>(PrsPlaceholderScope{submitter, std::move(identifier)});
}

Result<AnnouncementRecord> read_announcement(const Node& n) {
  VESK_TRY(auto r, Record::read(n, "struct SerializableAnnouncementPurgatoryEntry",
                                {{"event"}, {"identifier"}, {"owner"}, {"repo_path"}, {"relays"},
                                 {"created_at_offset_secs"}, {"expires_at_offset_secs"}}));
  VESK_TRY_VOID(r.check_required());
  AnnouncementRecord out;
  VESK_TRY(out.event, read_event(r.at(0)));
  VESK_TRY(out.identifier, read_string(r.at(1)));
  VESK_TRY(out.owner, read_public_key(r.at(2)));
  VESK_TRY(out.repo_path, read_string(r.at(3)));
  VESK_TRY(auto relays, read_list<std::string>(r.at(4), read_string));
  // The set merges repeated URLs and forgets their order in the file.
  for (auto& url : relays) out.relays.insert(std::move(url));
  VESK_TRY(out.created_at_offset_secs, read_u64(r.at(5)));
  VESK_TRY(out.expires_at_offset_secs, read_u64(r.at(6)));
  return out;
}

Result<StateRecord> read_state(const Node& n) {
  VESK_TRY(auto r, Record::read(n, "struct SerializableStatePurgatoryEntry",
                                {{"event"}, {"identifier"}, {"author"}, {"created_at_offset_secs"},
                                 {"expires_at_offset_secs"}, {"source", true}}));
  VESK_TRY_VOID(r.check_required());
  StateRecord out;
  VESK_TRY(out.event, read_event(r.at(0)));
  VESK_TRY(out.identifier, read_string(r.at(1)));
  VESK_TRY(out.author, read_public_key(r.at(2)));
  VESK_TRY(out.created_at_offset_secs, read_u64(r.at(3)));
  VESK_TRY(out.expires_at_offset_secs, read_u64(r.at(4)));
  // Without the member, `source` keeps the record's default, Direct. An explicit null is not taken
  // as absent but handed to read_source.
  if (const Node* s = r.optional(5)) {
    VESK_TRY(out.source, read_source(*s));
  }
  return out;
}

// The optional event stands first, so the array form always needs at least four items, with null
// in front for a placeholder.
Result<PrRecord> read_pr(const Node& n) {
  VESK_TRY(auto r, Record::read(n, "struct SerializablePrPurgatoryEntry",
                                {{"event", true}, {"commit"}, {"created_at_offset_secs"}, {"expires_at_offset_secs"},
                                 {"source", true}, {"prs_scope", true}, {"standard_refs", true}}));
  PrRecord out;
  if (const Node* e = r.optional(0); e && e->kind != Node::Kind::Null) {
    VESK_TRY(out.event, read_event(*e));
  }
  // A bad event is reported before a missing field.
  VESK_TRY_VOID(r.check_required());
  VESK_TRY(out.commit, read_string(r.at(1)));
  VESK_TRY(out.created_at_offset_secs, read_u64(r.at(2)));
  VESK_TRY(out.expires_at_offset_secs, read_u64(r.at(3)));
  if (const Node* s = r.optional(4)) {
    VESK_TRY(out.source, read_source(*s));
  }
  VESK_TRY(out.prs_scope, read_scope(r.optional(5)));
  // Left off, the list stays empty; if present it must be an array, so null is refused.
  if (const Node* refs = r.optional(6)) {
    VESK_TRY(out.standard_refs, read_list<StandardPrRef>(*refs, read_standard_ref));
  }
  return out;
}

// A JSON object read as a map; of a repeated key the last value stays.
template <class T, class ReadValue>
Result<std::map<std::string, T>> read_map(const Node& n, ReadValue&& read_value) {
  if (n.kind != Node::Kind::Object) return invalid_type(n, "a map");
  std::map<std::string, T> out;
  for (const auto& [k, v] : n.members) {
    VESK_TRY(auto value, read_value(v));
    // Each value is read before it replaces an earlier one, so a bad value fails the file even if
    // a good one follows under the same key.
    out.insert_or_assign(k, std::move(value));
  }
  return out;
}

// Gives read_map a reader for a whole list, since state events are stored as an array per
// identifier.
Result<std::vector<StateRecord>> read_state_list(const Node& n) { return read_list<StateRecord>(n, read_state); }

}  // namespace

// The maps are ordered, so the keys come out sorted and the same document gives the same text. The
// state lists keep their own order.
Result<std::string> write_document(const Document& doc) {
  bj::object root;
  root["version"] = doc.version;
  VESK_TRY(auto saved_at, write_time(doc.saved_at));
  root["saved_at"] = std::move(saved_at);
  bj::object announcements;
  for (const auto& [k, r] : doc.announcement_purgatory) {
    VESK_TRY(auto v, write_announcement(r));
    announcements[k] = std::move(v);
  }
  root["announcement_purgatory"] = std::move(announcements);
  bj::object states;
  for (const auto& [identifier, list] : doc.state_events) {
    bj::array a;
    for (const auto& r : list) a.push_back(write_state(r));
    states[identifier] = std::move(a);
  }
  root["state_events"] = std::move(states);
  bj::object prs;
  for (const auto& [k, r] : doc.pr_events) prs[k] = write_pr(r);
  root["pr_events"] = std::move(prs);
  bj::object expired;
  for (const auto& [id, t] : doc.expired_events) {
    VESK_TRY(auto v, write_time(t));
    expired[id] = std::move(v);
  }
  root["expired_events"] = std::move(expired);
  return platform::json::pretty(root);
}

Result<Document> parse_document(std::string_view text) {
  // The tree must live until the end of this function, because `r` and the records read below
  // point into it.
  VESK_TRY(auto tree, json_tree::parse(text));
  VESK_TRY(auto r, Record::read(tree, "struct PurgatoryState",
                                {{"version"}, {"saved_at"}, {"announcement_purgatory", true}, {"state_events"},
                                 {"pr_events"}, {"expired_events"}}));
  VESK_TRY_VOID(r.check_required());
  Document doc;
  VESK_TRY(doc.version, read_u32(r.at(0)));
  VESK_TRY(doc.saved_at, read_time(r.at(1)));
  // Only the object form can leave this member out, as an array must hold the required ones behind
  // it. The map is then empty.
  if (const Node* a = r.optional(2)) {
    VESK_TRY(doc.announcement_purgatory, read_map<AnnouncementRecord>(*a, read_announcement));
  }
  VESK_TRY(doc.state_events, read_map<std::vector<StateRecord>>(r.at(3), read_state_list));
  VESK_TRY(doc.pr_events, read_map<PrRecord>(r.at(4), read_pr));
  VESK_TRY(doc.expired_events, read_map<SysTime>(r.at(5), read_time));
  return doc;
}

}  // namespace vesk::purgatory::snapshot
