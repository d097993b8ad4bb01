#pragma once
// Hexadecimal and base64 text forms, and SHA digests.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Writes the 2 * bytes.size() digits of hex_encode at out.
void hex_encode_into(std::span<const std::uint8_t> bytes, char* out);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<Bytes> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes (text must be 2*out.size() characters).
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);
// True when text is exactly n lower- or upper-case hex digits.
bool is_hex(std::string_view text, size_t n);
bool is_lower_hex(std::string_view text, size_t n);

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Strict: standard alphabet, canonical padding, no white space, and the
// unused bits of the last character must be zero.
Result<Bytes> base64_decode_strict(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
inline std::array<std::uint8_t, 32> sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);
inline std::array<std::uint8_t, 20> sha1(std::string_view data) {
  return sha1(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Cryptographically secure random bytes (OpenSSL's generator).
void random_bytes(std::span<std::uint8_t> out);
// Random text of n characters from [A-Za-z0-9].
std::string random_alnum(size_t n);

}  // namespace platform
