#include "platform/nostr/event.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <charconv>

#include "platform/nostr/event_reader.hpp"
#include "platform/nostr/json_text.hpp"
#include "platform/nostr/keys.hpp"

namespace platform::nostr {

namespace bj = boost::json;

namespace {
Error bad(std::string msg) { return Error("invalid event: " + std::move(msg), ErrorKind::InvalidInput); }

template <class T>
Result<T> read_hex_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(bad("missing field \"" + std::string(key) + "\""));
  if (!it->value().is_string()) return fail(bad("\"" + std::string(key) + "\" must be a string"));
  const auto& s = it->value().get_string();
  std::string_view sv(s.data(), s.size());
  if (!is_lower_hex(sv, 2 * T::size))
    return fail(bad("\"" + std::string(key) + "\" must be " + std::to_string(2 * T::size) +
                    " lower-case hex characters"));
  T out;
  hex_decode_into(sv, out.bytes);
  return out;
}

Result<std::uint64_t> read_uint_member(const bj::object& o, std::string_view key, std::uint64_t max) {
  auto it = o.find(key);
  if (it == o.end()) return fail(bad("missing field \"" + std::string(key) + "\""));
  const auto& v = it->value();
  std::uint64_t n;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() < 0) return fail(bad("\"" + std::string(key) + "\" must not be negative"));
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_double()) {
    // The JSON reader turns integers beyond 64 bits into doubles too.
    return fail(bad("\"" + std::string(key) + "\" must be an integer within range"));
  } else {
    return fail(bad("\"" + std::string(key) + "\" must be an integer"));
  }
  if (n > max) return fail(bad("\"" + std::string(key) + "\" is out of range"));
  return n;
}

// Lower-case hex straight into out: an answer encodes three such fields per
// event, and a string for each showed up beside the rest of the encoding.
template <std::size_t N>
void append_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * N);
  char* p = out.data() + at;
  for (std::uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
}

void append_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
std::size_t uint_size(std::uint64_t n) {
  std::size_t k = 1;
  while (n >= 10) {
    n /= 10;
    ++k;
  }
  return k;
}
std::size_t tags_size(const Tags& tags) {
  std::size_t n = 2 + (tags.empty() ? 0 : tags.size() - 1);
  for (const auto& t : tags) {
    n += 2 + (t.empty() ? 0 : t.size() - 1);
    for (const auto& s : t) n += json_string_size(s);
  }
  return n;
}
// SHA-256 through a digest fetched once and a context reused per thread:
// the one-shot OpenSSL call looks the algorithm up on every call, which
// costs more than hashing a typical event.
std::array<std::uint8_t, 32> fast_sha256(std::string_view data) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  std::array<std::uint8_t, 32> out;
  unsigned int n = 0;
  if (md != nullptr && ctx.p != nullptr && EVP_DigestInit_ex2(ctx.p, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.p, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(ctx.p, out.data(), &n) == 1 &&
      n == 32)
    return out;
  return sha256(data);
}
}  // namespace

Result<Event> Event::from_json(const bj::value& v) {
  if (!v.is_object()) return fail(bad("not a JSON object"));
  const auto& o = v.get_object();
  Event e;
  VESK_TRY(e.id, read_hex_member<EventId>(o, "id"));
  VESK_TRY(e.pubkey, read_hex_member<PublicKey>(o, "pubkey"));
  VESK_TRY(e.created_at, read_uint_member(o, "created_at", UINT64_MAX));
  VESK_TRY(auto kind, read_uint_member(o, "kind", 65535));
  e.kind = static_cast<Kind>(kind);

  auto tags_it = o.find("tags");
  if (tags_it == o.end()) return fail(bad("missing field \"tags\""));
  if (!tags_it->value().is_array()) return fail(bad("\"tags\" must be an array"));
  const auto& tags = tags_it->value().get_array();
  e.tags.reserve(tags.size());
  for (const auto& t : tags) {
    if (!t.is_array()) return fail(bad("every tag must be an array"));
    const auto& ta = t.get_array();
    Tag tag;
    tag.reserve(ta.size());
    for (const auto& s : ta) {
      if (!s.is_string()) return fail(bad("every tag element must be a string"));
      tag.emplace_back(s.get_string().data(), s.get_string().size());
    }
    e.tags.push_back(std::move(tag));
  }

  auto c_it = o.find("content");
  if (c_it == o.end()) return fail(bad("missing field \"content\""));
  if (!c_it->value().is_string()) return fail(bad("\"content\" must be a string"));
  e.content.assign(c_it->value().get_string().data(), c_it->value().get_string().size());
  VESK_TRY(e.sig, read_hex_member<Signature>(o, "sig"));
  return e;
}

Result<Event> Event::from_json(std::string_view text) {
  if (auto direct = detail::read_event_direct(text)) return std::move(*direct);
  // Most events fit in this buffer, so parsing allocates nothing.
  unsigned char buf[8192];
  bj::monotonic_resource mr(buf, sizeof buf);
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec, &mr);
  if (ec) return fail(bad("malformed JSON: " + ec.message()));
  return from_json(v);
}

void append_tags_json(std::string& out, const Tags& tags) {
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out.push_back(',');
      append_json_string(out, tags[i][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

std::string canonical_serialization(const PublicKey& pubkey, Timestamp created_at, Kind kind,
                                    const Tags& tags, std::string_view content) {
  std::string out;
  out.reserve(96 + tags_size(tags) + json_string_size(content));
  out += "[0,\"";
  out += pubkey.hex();
  out += "\",";
  append_uint(out, created_at);
  out.push_back(',');
  append_uint(out, kind);
  out.push_back(',');
  append_tags_json(out, tags);
  out.push_back(',');
  append_json_string(out, content);
  out.push_back(']');
  return out;
}

EventId compute_event_id(const PublicKey& pubkey, Timestamp created_at, Kind kind, const Tags& tags,
                         std::string_view content) {
  auto text = canonical_serialization(pubkey, created_at, kind, tags, content);
  return EventId(fast_sha256(text));
}

EventId Event::compute_id() const { return compute_event_id(pubkey, created_at, kind, tags, content); }

bool Event::verify_signature() const { return verify_schnorr(pubkey, id.bytes, sig); }

Result<void> Event::verify() const {
  if (!verify_id()) return fail("event id does not match its content", ErrorKind::InvalidInput);
  if (!verify_signature()) return fail("event signature is invalid", ErrorKind::InvalidInput);
  return {};
}

void Event::append_json(std::string& out) const {
  out += "{\"id\":\"";
  append_hex(out, id.bytes);
  out += "\",\"pubkey\":\"";
  append_hex(out, pubkey.bytes);
  out += "\",\"created_at\":";
  append_uint(out, created_at);
  out += ",\"kind\":";
  append_uint(out, kind);
  out += ",\"tags\":";
  append_tags_json(out, tags);
  out += ",\"content\":";
  append_json_string(out, content);
  out += ",\"sig\":\"";
  append_hex(out, sig.bytes);
  out += "\"}";
}

std::string Event::to_json() const {
  std::string out;
  out.reserve(json_size());
  append_json(out);
  return out;
}

std::size_t Event::json_size() const {
  // {"id":"<64>","pubkey":"<64>","created_at":N,"kind":N,"tags":T,"content":C,"sig":"<128>"}
  constexpr std::size_t fixed = std::string_view(R"({"id":"","pubkey":"","created_at":,"kind":,"tags":,"content":,"sig":""})").size();
  return fixed + 64 + 64 + 128 + uint_size(created_at) + uint_size(kind) + tags_size(tags) +
         json_string_size(content);
}

bj::value Event::to_json_value() const {
  bj::object o;
  o.reserve(7);
  o.emplace("id", id.hex());
  o.emplace("pubkey", pubkey.hex());
  o.emplace("created_at", created_at);
  o.emplace("kind", kind);
  bj::array ta;
  ta.reserve(tags.size());
  for (const auto& t : tags) {
    bj::array a;
    a.reserve(t.size());
    for (const auto& s : t) a.emplace_back(bj::string_view(s.data(), s.size()));
    ta.emplace_back(std::move(a));
  }
  o.emplace("tags", std::move(ta));
  o.emplace("content", bj::string_view(content.data(), content.size()));
  o.emplace("sig", sig.hex());
  return o;
}

}  // namespace platform::nostr
