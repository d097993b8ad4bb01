#include "src/git/staging/record.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <optional>

#include "platform/base/json.hpp"

namespace vesk::git::staging {

namespace bj = boost::json;
using platform::fail;
using platform::Result;

namespace {

// Finds the first key given twice within one object: the parser keeps the
// last of them silently, and the record's reader must refuse them by name.
struct DuplicateFieldFinder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::system::error_code;

  std::vector<std::vector<std::string>> keys;
  std::string key;
  std::optional<std::string> duplicate;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { keys.emplace_back(); return true; }
  bool on_object_end(std::size_t, ec_t&) { keys.pop_back(); return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(std::string_view s, std::size_t, ec_t&) { key.append(s); return true; }
  bool on_key(std::string_view s, std::size_t, ec_t& ec) {
    key.append(s);
    auto& seen = keys.back();
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      duplicate = key;
      ec = bj::error::syntax;
      return false;
    }
    seen.push_back(std::move(key));
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, ec_t&) { return true; }
  bool on_string(std::string_view, std::size_t, ec_t&) { return true; }
  bool on_number_part(std::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec_t&) { return true; }
  bool on_double(double, std::string_view, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(std::string_view, ec_t&) { return true; }
  bool on_comment(std::string_view, ec_t&) { return true; }
};

std::optional<std::string> duplicate_field(std::string_view text) {
  bj::basic_parser<DuplicateFieldFinder> p(bj::parse_options{});
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().duplicate;
}

bj::object tip_json(const Tip& t) {
  bj::object o;
  o["reference"] = t.reference;
  o["oid"] = t.oid;
  return o;
}

Result<const bj::object*> as_object(const bj::value& v, std::string_view what) {
  if (!v.is_object()) return fail("invalid type: expected " + std::string(what) + " object", platform::ErrorKind::InvalidInput);
  return &v.as_object();
}

Result<std::string> required_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return fail("missing field `" + std::string(key) + "`", platform::ErrorKind::InvalidInput);
  if (!it->value().is_string())
    return fail("invalid type for field `" + std::string(key) + "`: expected a string", platform::ErrorKind::InvalidInput);
  return std::string(it->value().as_string());
}

Result<Tip> parse_tip(const bj::value& v) {
  VESK_TRY(auto o, as_object(v, "tip"));
  VESK_TRY(auto reference, required_string(*o, "reference"));
  VESK_TRY(auto oid, required_string(*o, "oid"));
  return Tip{std::move(reference), std::move(oid)};
}

Result<std::chrono::system_clock::time_point> parse_time(const bj::value& v) {
  VESK_TRY(auto o, as_object(v, "time"));
  auto secs_it = o->find("secs_since_epoch");
  auto nanos_it = o->find("nanos_since_epoch");
  if (secs_it == o->end()) return fail("missing field `secs_since_epoch`", platform::ErrorKind::InvalidInput);
  if (nanos_it == o->end()) return fail("missing field `nanos_since_epoch`", platform::ErrorKind::InvalidInput);
  auto secs = platform::json::as_u64(secs_it->value());
  auto nanos = platform::json::as_u64(nanos_it->value());
  if (!secs || !nanos || *nanos > 0xffffffffu)
    return fail("invalid time: expected unsigned integers", platform::ErrorKind::InvalidInput);
  // Nanoseconds past 999999999 carry into seconds, as a normalising reader would.
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits: about 292 years either side.
  if (*secs > 9'000'000'000ull) return fail("invalid time: out of range", platform::ErrorKind::InvalidInput);
  auto since = seconds(static_cast<std::int64_t>(*secs)) + nanoseconds(static_cast<std::int64_t>(*nanos));
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

Result<std::vector<bj::value const*>> array_items(const bj::object& o, std::string_view key) {
  std::vector<bj::value const*> out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (!it->value().is_array())
    return fail("invalid type for field `" + std::string(key) + "`: expected an array", platform::ErrorKind::InvalidInput);
  for (const auto& v : it->value().as_array()) out.push_back(&v);
  return out;
}

}  // namespace

Result<std::string> serialize_record(const Record& record) {
  using namespace std::chrono;
  bj::object root;
  root["view"] = record.view;
  bj::array owed;
  for (const auto& t : record.owed) owed.push_back(tip_json(t));
  root["owed"] = std::move(owed);
  bj::array pending;
  for (const auto& p : record.pending) {
    auto since = p.expires_at.time_since_epoch();
    if (since.count() < 0) return fail("SystemTime must be later than UNIX_EPOCH", platform::ErrorKind::InvalidInput);
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs);
    bj::object when;
    when["secs_since_epoch"] = static_cast<std::uint64_t>(secs.count());
    when["nanos_since_epoch"] = static_cast<std::uint64_t>(nanos.count());
    bj::object entry;
    entry["tip"] = tip_json(p.tip);
    entry["expires_at"] = std::move(when);
    pending.push_back(std::move(entry));
  }
  root["pending"] = std::move(pending);
  return platform::json::compact(root);
}

Result<Record> parse_record(std::string_view text) {
  VESK_TRY(auto value, platform::json::parse(text));
  if (auto dup = duplicate_field(text)) return fail("duplicate field `" + *dup + "`", platform::ErrorKind::InvalidInput);
  VESK_TRY(auto root, as_object(value, "record"));
  Record r;
  VESK_TRY(r.view, required_string(*root, "view"));
  VESK_TRY(auto owed, array_items(*root, "owed"));
  for (const auto* v : owed) {
    VESK_TRY(auto tip, parse_tip(*v));
    r.owed.push_back(std::move(tip));
  }
  VESK_TRY(auto pending, array_items(*root, "pending"));
  for (const auto* v : pending) {
    VESK_TRY(auto o, as_object(*v, "pending upload"));
    auto tip_it = o->find("tip");
    auto exp_it = o->find("expires_at");
    if (tip_it == o->end()) return fail("missing field `tip`", platform::ErrorKind::InvalidInput);
    if (exp_it == o->end()) return fail("missing field `expires_at`", platform::ErrorKind::InvalidInput);
    VESK_TRY(auto tip, parse_tip(tip_it->value()));
    VESK_TRY(auto when, parse_time(exp_it->value()));
    r.pending.push_back(PendingUpload{std::move(tip), when});
  }
  return r;
}

}  // namespace vesk::git::staging
