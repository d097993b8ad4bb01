#include "platform/nostr/bech32.hpp"

#include <array>

namespace platform::nostr::bech32 {

namespace {
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<std::int8_t, 128> make_rev() {
  std::array<std::int8_t, 128> r{};
  for (auto& x : r) x = -1;
  for (int i = 0; i < 32; ++i) r[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kRev = make_rev();

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    std::uint8_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> r;
  r.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) r.push_back(static_cast<std::uint8_t>(c) >> 5);
  r.push_back(0);
  for (char c : hrp) r.push_back(static_cast<std::uint8_t>(c) & 31);
  return r;
}

// Regroups bits; with pad false the leftover bits must be fewer than from
// and all zero.
bool convert_bits(std::span<const std::uint8_t> in, int from, int to, bool pad,
                  std::vector<std::uint8_t>& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t maxv = (1u << to) - 1;
  for (auto v : in) {
    if (v >> from) return false;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    return false;
  }
  return true;
}
}  // namespace

std::string encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> five;
  convert_bits(data, 8, 5, true, five);
  auto values = hrp_expand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  values.resize(values.size() + 6, 0);
  std::uint32_t mod = polymod(values) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (auto v : five) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

Result<Decoded> decode(std::string_view text) {
  if (text.size() > kMaxLength) return fail("bech32 text is too long", ErrorKind::InvalidInput);
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return fail("bech32 text has an invalid character", ErrorKind::InvalidInput);
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return fail("bech32 text mixes upper and lower case", ErrorKind::InvalidInput);
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0)
    return fail("bech32 text has no prefix", ErrorKind::InvalidInput);
  if (text.size() - sep - 1 < 6) return fail("bech32 checksum is too short", ErrorKind::InvalidInput);
  Decoded d;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = text[i];
    d.hrp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  std::vector<std::uint8_t> five;
  five.reserve(text.size() - sep - 1);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    auto v = kRev[static_cast<unsigned char>(c)];
    if (v < 0) return fail("bech32 text has an invalid character", ErrorKind::InvalidInput);
    five.push_back(static_cast<std::uint8_t>(v));
  }
  auto values = hrp_expand(d.hrp);
  values.insert(values.end(), five.begin(), five.end());
  if (polymod(values) != 1) return fail("bech32 checksum is wrong", ErrorKind::InvalidInput);
  five.resize(five.size() - 6);
  if (!convert_bits(five, 5, 8, false, d.data))
    return fail("bech32 data has invalid padding", ErrorKind::InvalidInput);
  return d;
}

}  // namespace platform::nostr::bech32
