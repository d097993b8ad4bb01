#pragma once
// Range fingerprints: the ids of a range summed as little-endian 256-bit
// numbers (mod 2^256), followed by the item count as a varint, hashed with
// SHA-256 and cut to 16 bytes.
#include <array>
#include <cstdint>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/negentropy/item.hpp"

namespace platform::negentropy {

using Fingerprint = std::array<std::uint8_t, 16>;

class Accumulator {
 public:
  void add(const Id& id);
  void add(std::span<const Item> items) {
    for (const Item& item : items) add(item.id);
  }
  void add(const Accumulator& other);
  void subtract(const Accumulator& other);
  Fingerprint fingerprint(std::uint64_t count) const;

 private:
  std::array<std::uint64_t, 4> limbs_{};  // least significant first
};

Fingerprint fingerprint(std::span<const Item> items);

// Fingerprints of any index range of a fixed sorted item list in time
// independent of the range length: running sums are kept every kStride
// items (a few bytes per item), and only the ends of a range are added up
// one by one.
class RangeFingerprints {
 public:
  static constexpr std::size_t kStride = 32;

  RangeFingerprints() = default;
  explicit RangeFingerprints(std::span<const Item> items);

  // The fingerprint of items[lower, upper) of the list given at construction.
  Fingerprint of(std::span<const Item> items, std::size_t lower, std::size_t upper) const;

 private:
  std::vector<Accumulator> prefix_;  // prefix_[k]: sum of the first k * kStride ids
};

}  // namespace platform::negentropy
