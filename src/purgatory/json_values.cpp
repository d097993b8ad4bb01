#include "src/purgatory/json_values.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <limits>

#include "platform/base/json.hpp"

namespace vesk::purgatory::json {

namespace pn = platform::nostr;
using platform::fail;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

const bj::object* as_object(const bj::value& v) { return v.is_object() ? &v.as_object() : nullptr; }

}  // namespace

platform::Result<bj::value> system_time_to_json(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return fail("SystemTime must be later than UNIX_EPOCH");
  bj::object o;
  o["secs_since_epoch"] = static_cast<std::uint64_t>(ns / 1'000'000'000);
  o["nanos_since_epoch"] = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return bj::value(std::move(o));
}

platform::Result<std::chrono::system_clock::time_point> system_time_from_json(const bj::value& v) {
  const auto* o = as_object(v);
  if (!o) return fail("expected struct SystemTime");
  VESK_TRY(auto secs, platform::json::get_u64(*o, "secs_since_epoch"));
  VESK_TRY(auto nanos, platform::json::get_u64(*o, "nanos_since_epoch"));
  if (nanos > std::numeric_limits<std::uint32_t>::max()) return fail("overflow deserializing SystemTime");
  // Nanoseconds past a second carry into the seconds.
  const std::uint64_t carry = nanos / 1'000'000'000;
  const std::uint64_t rem = nanos % 1'000'000'000;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (secs > kMaxSecs - carry) return fail("overflow deserializing SystemTime");
  const std::uint64_t total_secs = secs + carry;
  const auto max_ns = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (total_secs * 1'000'000'000 > max_ns - rem) return fail("overflow deserializing SystemTime");
  const auto ns = static_cast<std::int64_t>(total_secs * 1'000'000'000 + rem);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

bj::value event_source_to_json(EventSource s) { return bj::string(s == EventSource::Direct ? "Direct" : "Sync"); }

platform::Result<EventSource> event_source_from_json(const bj::value& v) {
  std::string name;
  if (v.is_string()) {
    name = std::string(v.as_string());
  } else if (const auto* o = as_object(v); o && o->size() == 1 && o->begin()->value().is_null()) {
    name = std::string(o->begin()->key());
  } else {
    return fail("invalid type for EventSource: expected a string or an object with one key");
  }
  if (name == "Direct") return EventSource::Direct;
  if (name == "Sync") return EventSource::Sync;
  return fail("unknown variant `" + name + "`, expected `Direct` or `Sync`");
}

platform::Result<bj::value> path_to_json(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!valid_utf8(s)) return fail("path contains invalid UTF-8 characters");
  return bj::value(bj::string(s));
}

platform::Result<std::filesystem::path> path_from_json(const bj::value& v) {
  if (!v.is_string()) return fail("invalid type for path: expected a string");
  return std::filesystem::path(std::string(v.as_string()));
}

bj::value public_key_to_json(const pn::PublicKey& k) { return bj::string(k.hex()); }

platform::Result<pn::PublicKey> public_key_from_json(const bj::value& v) {
  if (!v.is_string()) return fail("invalid type for public key: expected a string");
  return pn::PublicKey::from_hex(std::string_view(v.as_string()));
}

bj::value standard_pr_ref_to_json(const StandardPrRef& r) {
  bj::object o;
  o["owner"] = public_key_to_json(r.owner);
  o["identifier"] = r.identifier;
  o["commit"] = r.commit;
  return o;
}

platform::Result<StandardPrRef> standard_pr_ref_from_json(const bj::value& v) {
  const auto* o = as_object(v);
  if (!o) return fail("expected struct StandardPrRef");
  VESK_TRY(auto owner_v, platform::json::member(*o, "owner"));
  VESK_TRY(auto owner, public_key_from_json(*owner_v));
  VESK_TRY(auto identifier, platform::json::get_string(*o, "identifier"));
  VESK_TRY(auto commit, platform::json::get_string(*o, "commit"));
  return StandardPrRef{owner, std::move(identifier), std::move(commit)};
}

bj::value prs_scope_to_json(const std::optional<PrsPlaceholderScope>& s) {
  if (!s) return nullptr;
  bj::object o;
  o["submitter"] = public_key_to_json(s->submitter);
  o["identifier"] = s->identifier;
  return o;
}

platform::Result<std::optional<PrsPlaceholderScope>> prs_scope_from_json(const bj::value& v) {
  if (v.is_null()) return std::optional<PrsPlaceholderScope>{};
  const auto* o = as_object(v);
  if (!o) return fail("expected struct PrsPlaceholderScope");
  VESK_TRY(auto sub_v, platform::json::member(*o, "submitter"));
  VESK_TRY(auto submitter, public_key_from_json(*sub_v));
  VESK_TRY(auto identifier, platform::json::get_string(*o, "identifier"));
  return std::optional<PrsPlaceholderScope>(PrsPlaceholderScope{submitter, std::move(identifier)});
}

}  // namespace vesk::purgatory::json
