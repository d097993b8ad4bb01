#include "varnel/src/store/lmdb/record.hpp"

#include <charconv>
#include <cstring>

#include "platform/base/encoding.hpp"
#include "platform/nostr/json_text.hpp"
#include "varnel/event_generated.h"

namespace varnel::store::lmdb {

namespace pn = platform::nostr;

void DatabaseEvent::push_tag(std::span<const std::string_view> strings) {
  strings_.insert(strings_.end(), strings.begin(), strings.end());
  tag_ends_.push_back(static_cast<std::uint32_t>(strings_.size()));
}

DatabaseEvent DatabaseEvent::from(const pn::Event& event) {
  DatabaseEvent v;
  v.id = event.id.data();
  v.pubkey = event.pubkey.data();
  v.created_at = event.created_at;
  v.kind = event.kind;
  v.content = event.content;
  v.sig = event.sig.data();
  std::size_t total = 0;
  for (const auto& t : event.tags) total += t.size();
  v.strings_.reserve(total);
  v.tag_ends_.reserve(event.tags.size());
  for (const auto& t : event.tags) {
    for (const auto& s : t) v.strings_.emplace_back(s);
    v.tag_ends_.push_back(static_cast<std::uint32_t>(v.strings_.size()));
  }
  return v;
}

std::span<const std::uint8_t> DatabaseEvent::encode_flatbuf(flatbuffers::FlatBufferBuilder& b) const {
  b.Clear();
  event_fbs::Bytes32 id32(flatbuffers::span<const std::uint8_t, 32>(id, 32));
  event_fbs::Bytes32 pk32(flatbuffers::span<const std::uint8_t, 32>(pubkey, 32));
  event_fbs::Bytes64 sig64(flatbuffers::span<const std::uint8_t, 64>(sig, 64));
  std::vector<flatbuffers::Offset<event_fbs::TagData>> tag_offsets;
  tag_offsets.reserve(tag_count());
  std::vector<flatbuffers::Offset<flatbuffers::String>> strs;
  for (std::size_t i = 0; i < tag_count(); ++i) {
    auto t = tag(i);
    strs.clear();
    for (auto s : t) strs.push_back(b.CreateString(s.data(), s.size()));
    auto vec = b.CreateVector(strs);
    tag_offsets.push_back(event_fbs::CreateTagData(b, vec));
  }
  auto tags_vec = b.CreateVector(tag_offsets);
  auto content_off = b.CreateString(content.data(), content.size());
  auto root = event_fbs::CreateEvent(b, &id32, &pk32, created_at, kind, tags_vec, content_off, &sig64);
  b.Finish(root);
  return std::span<const std::uint8_t>(b.GetBufferPointer(), b.GetSize());
}

StoreResult<DatabaseEvent> DatabaseEvent::from_flatbuf(std::span<const std::uint8_t> bytes) {
  DatabaseEvent v;
  auto r = v.assign_flatbuf(bytes);
  if (!r) return store_fail(r.error());
  return v;
}

StoreResult<void> DatabaseEvent::assign_flatbuf(std::span<const std::uint8_t> bytes) {
  id = pubkey = sig = nullptr;
  created_at = 0;
  kind = 0;
  content = {};
  strings_.clear();
  tag_ends_.clear();
  const std::uint8_t* data = bytes.data();
  // LMDB keeps values only 2-byte aligned, while FlatBuffers reads its
  // offsets and 64-bit scalars in place; an unaligned record is decoded from
  // an aligned copy that the view keeps alive. A buffer shared with a copy of
  // this view is left to that copy.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) != 0) {
    std::size_t words = (bytes.size() + 7) / 8;
    if (words == 0) words = 1;
    if (!storage_ || storage_.use_count() != 1 || storage_words_ < words) {
      storage_ = std::make_shared<std::uint64_t[]>(words);  // one allocation
      storage_words_ = words;
    }
    if (!bytes.empty()) std::memcpy(storage_.get(), bytes.data(), bytes.size());
    data = reinterpret_cast<const std::uint8_t*>(storage_.get());
  }
  auto fail = [this](StoreError e) -> StoreResult<void> {
    strings_.clear();
    tag_ends_.clear();
    id = pubkey = sig = nullptr;
    content = {};
    return store_fail(std::move(e));
  };
  flatbuffers::Verifier verifier(data, bytes.size());
  if (!event_fbs::VerifyEventBuffer(verifier)) return fail(StoreError::flat_buffer("invalid flatbuffer"));
  const auto* ev = event_fbs::GetEvent(data);

  const auto* tags = ev->tags();
  if (!tags) return fail(StoreError::field_not_found(FlatBufField::Tags));
  std::size_t total = 0;
  for (const auto* td : *tags)
    if (td && td->data()) total += td->data()->size();
  strings_.reserve(total);
  tag_ends_.reserve(tags->size());
  for (const auto* td : *tags) {
    if (!td || !td->data()) continue;
    const auto* strs = td->data();
    if (strs->size() == 0) return fail(StoreError::protocol("empty tag"));
    for (const auto* s : *strs) strings_.emplace_back(s->c_str(), s->size());
    tag_ends_.push_back(static_cast<std::uint32_t>(strings_.size()));
  }
  if (!ev->id()) return fail(StoreError::field_not_found(FlatBufField::Id));
  if (!ev->pubkey()) return fail(StoreError::field_not_found(FlatBufField::Pubkey));
  std::uint64_t k = ev->kind();
  if (k > 65535) return fail(StoreError::try_from_int("out of range integral type conversion attempted"));
  if (!ev->content()) return fail(StoreError::field_not_found(FlatBufField::Content));
  if (!ev->sig()) return fail(StoreError::field_not_found(FlatBufField::Sig));
  id = ev->id()->val()->data();
  pubkey = ev->pubkey()->val()->data();
  created_at = ev->created_at();
  kind = static_cast<std::uint16_t>(k);
  content = std::string_view(ev->content()->c_str(), ev->content()->size());
  sig = ev->sig()->val()->data();
  return {};
}

pn::Event DatabaseEvent::into_owned() const {
  pn::Event e;
  e.id = pn::EventId::from_bytes(id);
  e.pubkey = pn::PublicKey::from_bytes(pubkey);
  e.created_at = created_at;
  e.kind = kind;
  e.tags.reserve(tag_count());
  for (std::size_t i = 0; i < tag_count(); ++i) {
    auto t = tag(i);
    std::vector<std::string> owned;
    owned.reserve(t.size());
    for (auto s : t) owned.emplace_back(s);
    e.tags.push_back(std::move(owned));
  }
  e.content = std::string(content);
  e.sig = pn::Signature::from_bytes(sig);
  return e;
}

namespace {

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  platform::hex_encode_into(std::span(bytes, n), out.data() + at);
}

void append_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void DatabaseEvent::append_json(std::string& out) const {
  std::size_t room = 400 + content.size();
  for (auto s : strings_) room += s.size() + 3;
  out.reserve(out.size() + room + 3 * tag_count());
  out += "{\"id\":\"";
  append_hex(out, id, 32);
  out += "\",\"pubkey\":\"";
  append_hex(out, pubkey, 32);
  out += "\",\"created_at\":";
  append_uint(out, created_at);
  out += ",\"kind\":";
  append_uint(out, kind);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < tag_count(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    auto t = tag(i);
    for (std::size_t j = 0; j < t.size(); ++j) {
      if (j) out.push_back(',');
      pn::append_json_string(out, t[j]);
    }
    out.push_back(']');
  }
  out += "],\"content\":";
  pn::append_json_string(out, content);
  out += ",\"sig\":\"";
  append_hex(out, sig, 64);
  out += "\"}";
}

std::optional<std::string_view> DatabaseEvent::first_tag_value(std::string_view name) const {
  for (std::size_t i = 0; i < tag_count(); ++i) {
    auto t = tag(i);
    if (t.size() >= 2 && t[0] == name) return t[1];
  }
  return std::nullopt;
}

bool expired_at(std::optional<std::string_view> value, std::uint64_t now) {
  if (!value) return false;
  std::string_view s = *value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t t = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), t);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  return t < now;
}

bool DatabaseEvent::is_expired_at(std::uint64_t now) const {
  for (std::size_t i = 0; i < tag_count(); ++i) {
    auto t = tag(i);
    if (t.empty() || t[0] != "expiration") continue;
    // Only the first expiration tag counts, even a malformed one.
    return expired_at(t.size() >= 2 ? std::optional<std::string_view>(t[1]) : std::nullopt, now);
  }
  return false;
}

}  // namespace varnel::store::lmdb
