#include "platform/negentropy/fingerprint.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "platform/base/encoding.hpp"
#include "platform/negentropy/wire.hpp"

namespace platform::negentropy {

namespace {

std::uint64_t load_le(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
}

void store_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

void Accumulator::add(const Id& id) {
  unsigned __int128 sum = 0;
  for (int i = 0; i < 4; ++i) {
    sum += static_cast<unsigned __int128>(limbs_[i]) + load_le(id.data() + 8 * i);
    limbs_[i] = static_cast<std::uint64_t>(sum);
    sum >>= 64;
  }
}

void Accumulator::add(const Accumulator& other) {
  unsigned carry = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x = other.limbs_[i];
    std::uint64_t s = limbs_[i] + x;
    unsigned c1 = s < x;
    std::uint64_t t = s + carry;
    unsigned c2 = t < s;
    limbs_[i] = t;
    carry = c1 | c2;
  }
}

void Accumulator::subtract(const Accumulator& other) {
  unsigned borrow = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x = other.limbs_[i];
    std::uint64_t d = limbs_[i] - x;
    unsigned b1 = limbs_[i] < x;
    std::uint64_t t = d - borrow;
    unsigned b2 = d < borrow;
    limbs_[i] = t;
    borrow = b1 | b2;
  }
}

Fingerprint Accumulator::fingerprint(std::uint64_t count) const {
  std::string input(32, '\0');
  for (int i = 0; i < 4; ++i) store_le(reinterpret_cast<std::uint8_t*>(input.data()) + 8 * i, limbs_[i]);
  append_varint(input, count);
  auto digest = sha256(std::string_view(input));
  Fingerprint fp;
  std::memcpy(fp.data(), digest.data(), fp.size());
  return fp;
}

Fingerprint fingerprint(std::span<const Item> items) {
  Accumulator acc;
  acc.add(items);
  return acc.fingerprint(items.size());
}

}  // namespace platform::negentropy

namespace platform::negentropy {

RangeFingerprints::RangeFingerprints(std::span<const Item> items) {
  prefix_.reserve(items.size() / kStride + 1);
  Accumulator acc;
  prefix_.push_back(acc);
  for (std::size_t i = 0; i < items.size(); ++i) {
    acc.add(items[i].id);
    if ((i + 1) % kStride == 0) prefix_.push_back(acc);
  }
}

Fingerprint RangeFingerprints::of(std::span<const Item> items, std::size_t lower, std::size_t upper) const {
  Accumulator acc;
  std::size_t first_block = (lower + kStride - 1) / kStride;
  std::size_t last_block = upper / kStride;
  if (first_block >= last_block || last_block >= prefix_.size()) {
    acc.add(items.subspan(lower, upper - lower));
  } else {
    acc = prefix_[last_block];
    acc.subtract(prefix_[first_block]);
    acc.add(items.subspan(lower, first_block * kStride - lower));
    acc.add(items.subspan(last_block * kStride, upper - last_block * kStride));
  }
  return acc.fingerprint(upper - lower);
}

}  // namespace platform::negentropy
