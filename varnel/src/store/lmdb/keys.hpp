#pragma once
// Fixed-width index keys. Integers are big-endian and times are inverted, so
// LMDB's byte-wise order lists the newest event first; every index key ends
// with the 32-byte event id, so each event has its own entry and equal
// prefixes list by ascending id within one second.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::store::lmdb {

class DatabaseEvent;

inline constexpr std::size_t kTagValueWidth = 182;
inline constexpr std::size_t kCoordinateKeyLen = 217;
inline constexpr std::uint64_t kMaxTime = ~std::uint64_t{0};

// A raw 32-byte value (id or public key) as the key builders take it.
using Bytes32 = std::array<std::uint8_t, 32>;

// Appends the 8 bytes of ~t, big-endian.
void append_inv_time(std::string& out, std::uint64_t t);
void append_u16_be(std::string& out, std::uint16_t v);
void append_bytes(std::string& out, const std::uint8_t* p, std::size_t n);
// The value cut after kTagValueWidth bytes or padded with zeros up to it.
void append_tag_field(std::string& out, std::string_view value);

std::string make_tc_index_key(char letter, std::string_view value, std::uint64_t created_at, const std::uint8_t* id);
std::string make_atc_index_key(const std::uint8_t* author, char letter, std::string_view value,
                               std::uint64_t created_at, const std::uint8_t* id);
std::string make_ktc_index_key(std::uint16_t kind, char letter, std::string_view value, std::uint64_t created_at,
                               const std::uint8_t* id);
// kind 2, author 32, length byte, identifier field 182.
std::string make_coordinate_index_key(std::uint16_t kind, const std::uint8_t* author, std::string_view identifier);

// Range bounds fill the id part with 32 bytes of 0x00 (start, inclusive) or
// 0xFF (end, exclusive).
inline const std::uint8_t* min_id() {
  static const Bytes32 z{};
  return z.data();
}
inline const std::uint8_t* max_id() {
  static const Bytes32 f = [] {
    Bytes32 b;
    b.fill(0xFF);
    return b;
  }();
  return f.data();
}

std::string make_ci_key(std::uint64_t created_at, const std::uint8_t* id);
std::string make_aci_key(const std::uint8_t* author, std::uint64_t created_at, const std::uint8_t* id);
std::string make_akci_key(const std::uint8_t* author, std::uint16_t kind, std::uint64_t created_at,
                          const std::uint8_t* id);
std::string make_kci_key(std::uint16_t kind, std::uint64_t created_at, const std::uint8_t* id);

// A tag gives index entries when its name is one ASCII letter and it has a value.
bool is_indexable_tag_name(std::string_view name);

struct TagIndexKeySet {
  std::string atci;
  std::string ktci;
  std::string tci;
};

struct EventIndexKeys {
  std::string ci;
  std::string akci;
  std::string aci;
  std::string kci;
  std::vector<TagIndexKeySet> tags;
  Bytes32 id{};

  static EventIndexKeys make(const DatabaseEvent& event);
};

}  // namespace varnel::store::lmdb
