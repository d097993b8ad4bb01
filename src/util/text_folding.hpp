#pragma once
// Case folding and white space for matching ASCII keywords in texts other
// servers send us (relay messages, git and TLS error texts), which are
// UTF-8 of any kind: the bytes are never decoded into a locale.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vesk::sync {

// ASCII letters lowered; every other byte kept.
std::string ascii_lowercase(std::string_view text);

// The lowering to search for ASCII keywords with the answers of the full
// Unicode lower-case mapping: besides ASCII, only U+212A KELVIN SIGN lowers
// to an ASCII letter ("k"); U+0130 lowers to "i" plus a combining dot,
// which cannot continue an ASCII keyword. Other bytes are kept.
std::string keyword_lowercase(std::string_view text);

// Byte length of the Unicode white-space character at `pos`, 0 when there
// is none (or the bytes there are not valid UTF-8).
std::size_t unicode_space_at(std::string_view text, std::size_t pos);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

inline bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
inline bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (contains(text, w)) return true;
  return false;
}

}  // namespace vesk::sync
