#include "platform/negentropy/wire.hpp"

#include <algorithm>

namespace platform::negentropy {

void append_varint(std::string& out, std::uint64_t value) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(buf[i] | (i > 0 ? 0x80 : 0)));
}

void MessageWriter::bound(const Bound& b) {
  if (b.timestamp == kInfinity) {
    append_varint(out_, 0);
    last_timestamp_ = kInfinity;
  } else {
    // Bounds of one message never decrease, so the difference is not negative.
    append_varint(out_, b.timestamp - last_timestamp_ + 1);
    last_timestamp_ = b.timestamp;
  }
  append_varint(out_, b.prefix_len);
  out_.append(reinterpret_cast<const char*>(b.prefix.data()), b.prefix_len);
}

void MessageWriter::skip(const Bound& b) {
  bound(b);
  append_varint(out_, static_cast<std::uint64_t>(Mode::Skip));
}

void MessageWriter::fingerprint(const Bound& b, const Fingerprint& fp) {
  bound(b);
  append_varint(out_, static_cast<std::uint64_t>(Mode::Fingerprint));
  out_.append(reinterpret_cast<const char*>(fp.data()), fp.size());
}

void MessageWriter::id_list(const Bound& b, std::span<const Item> items) {
  bound(b);
  append_varint(out_, static_cast<std::uint64_t>(Mode::IdList));
  append_varint(out_, items.size());
  for (const Item& item : items) out_.append(reinterpret_cast<const char*>(item.id.data()), item.id.size());
}

Result<std::uint8_t> MessageReader::byte() {
  if (p_ == end_) return fail("message ends early", ErrorKind::Protocol);
  return *p_++;
}

Result<std::uint64_t> MessageReader::varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail("message ends inside a number", ErrorKind::Protocol);
    std::uint8_t b = *p_++;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
      return fail("number does not fit in 64 bits", ErrorKind::Protocol);
    }
    value = (value << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return value;
  }
  return fail("number does not fit in 64 bits", ErrorKind::Protocol);
}

Result<Bound> MessageReader::bound() {
  VESK_TRY(std::uint64_t encoded, varint());
  Bound b;
  if (encoded == 0 || last_timestamp_ == kInfinity) {
    b.timestamp = kInfinity;
  } else {
    std::uint64_t delta = encoded - 1;
    // A sum at or past the top is as good as infinity.
    b.timestamp = delta >= kInfinity - last_timestamp_ ? kInfinity : last_timestamp_ + delta;
  }
  last_timestamp_ = b.timestamp;
  VESK_TRY(std::uint64_t len, varint());
  if (len > 32) return fail("bound id prefix longer than 32 bytes", ErrorKind::Protocol);
  VESK_TRY(auto prefix, bytes(static_cast<std::size_t>(len)));
  b.prefix_len = static_cast<std::uint8_t>(len);
  std::copy(prefix.begin(), prefix.end(), b.prefix.begin());
  return b;
}

Result<Mode> MessageReader::mode() {
  VESK_TRY(std::uint64_t m, varint());
  if (m > static_cast<std::uint64_t>(Mode::IdList)) {
    return fail("unknown range mode " + std::to_string(m), ErrorKind::Protocol);
  }
  return static_cast<Mode>(m);
}

Result<std::span<const std::uint8_t>> MessageReader::bytes(std::size_t n) {
  if (remaining() < n) return fail("message ends early", ErrorKind::Protocol);
  std::span<const std::uint8_t> out(p_, n);
  p_ += n;
  return out;
}

}  // namespace platform::negentropy
