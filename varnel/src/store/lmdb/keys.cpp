#include "varnel/src/store/lmdb/keys.hpp"

#include <algorithm>
#include <cstring>

#include "varnel/src/store/lmdb/record.hpp"

namespace varnel::store::lmdb {

void append_inv_time(std::string& out, std::uint64_t t) {
  std::uint64_t v = ~t;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void append_u16_be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void append_bytes(std::string& out, const std::uint8_t* p, std::size_t n) {
  out.append(reinterpret_cast<const char*>(p), n);
}

void append_tag_field(std::string& out, std::string_view value) {
  std::size_t n = std::min(value.size(), kTagValueWidth);
  out.append(value.data(), n);
  out.append(kTagValueWidth - n, '\0');
}

std::string make_tc_index_key(char letter, std::string_view value, std::uint64_t created_at, const std::uint8_t* id) {
  std::string k;
  k.reserve(1 + kTagValueWidth + 8 + 32);
  k.push_back(letter);
  append_tag_field(k, value);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

std::string make_atc_index_key(const std::uint8_t* author, char letter, std::string_view value,
                               std::uint64_t created_at, const std::uint8_t* id) {
  std::string k;
  k.reserve(32 + 1 + kTagValueWidth + 8 + 32);
  append_bytes(k, author, 32);
  k.push_back(letter);
  append_tag_field(k, value);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

std::string make_ktc_index_key(std::uint16_t kind, char letter, std::string_view value, std::uint64_t created_at,
                               const std::uint8_t* id) {
  std::string k;
  k.reserve(2 + 1 + kTagValueWidth + 8 + 32);
  append_u16_be(k, kind);
  k.push_back(letter);
  append_tag_field(k, value);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

std::string make_coordinate_index_key(std::uint16_t kind, const std::uint8_t* author, std::string_view identifier) {
  std::string k;
  k.reserve(kCoordinateKeyLen);
  append_u16_be(k, kind);
  append_bytes(k, author, 32);
  k.push_back(static_cast<char>(std::min(identifier.size(), kTagValueWidth)));
  append_tag_field(k, identifier);
  return k;
}

std::string make_ci_key(std::uint64_t created_at, const std::uint8_t* id) {
  std::string k;
  k.reserve(40);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

std::string make_aci_key(const std::uint8_t* author, std::uint64_t created_at, const std::uint8_t* id) {
  std::string k;
  k.reserve(72);
  append_bytes(k, author, 32);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

std::string make_akci_key(const std::uint8_t* author, std::uint16_t kind, std::uint64_t created_at,
                          const std::uint8_t* id) {
  std::string k;
  k.reserve(74);
  append_bytes(k, author, 32);
  append_u16_be(k, kind);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

std::string make_kci_key(std::uint16_t kind, std::uint64_t created_at, const std::uint8_t* id) {
  std::string k;
  k.reserve(42);
  append_u16_be(k, kind);
  append_inv_time(k, created_at);
  append_bytes(k, id, 32);
  return k;
}

bool is_indexable_tag_name(std::string_view name) {
  if (name.size() != 1) return false;
  unsigned char c = static_cast<unsigned char>(name[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

EventIndexKeys EventIndexKeys::make(const DatabaseEvent& e) {
  EventIndexKeys keys;
  keys.ci = make_ci_key(e.created_at, e.id);
  keys.akci = make_akci_key(e.pubkey, e.kind, e.created_at, e.id);
  keys.aci = make_aci_key(e.pubkey, e.created_at, e.id);
  keys.kci = make_kci_key(e.kind, e.created_at, e.id);
  for (std::size_t i = 0; i < e.tag_count(); ++i) {
    auto tag = e.tag(i);
    if (tag.size() < 2 || !is_indexable_tag_name(tag[0])) continue;
    char letter = tag[0][0];
    keys.tags.push_back(TagIndexKeySet{
        make_atc_index_key(e.pubkey, letter, tag[1], e.created_at, e.id),
        make_ktc_index_key(e.kind, letter, tag[1], e.created_at, e.id),
        make_tc_index_key(letter, tag[1], e.created_at, e.id),
    });
  }
  std::memcpy(keys.id.data(), e.id, 32);
  return keys;
}

}  // namespace varnel::store::lmdb
