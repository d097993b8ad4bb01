#include "platform/nostr/json_text.hpp"

#include <array>
#include <cstdint>

namespace platform::nostr {

namespace {
// 0: copy; 1: short escape; 2: \u00xx.
constexpr std::array<std::uint8_t, 256> make_class() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\n'] = t['\r'] = t['\t'] = t['\b'] = t['\f'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}
constexpr auto kClass = make_class();

char short_escape(char c) {
  switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return 'b';
    case '\f': return 'f';
    default: return c;  // '"' and '\\'
  }
}
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending verbatim run
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto cls = kClass[static_cast<unsigned char>(s[i])];
    if (cls == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (cls == 1) {
      out.push_back('\\');
      out.push_back(short_escape(s[i]));
    } else {
      auto c = static_cast<unsigned char>(s[i]);
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::size_t json_string_size(std::string_view s) {
  std::size_t n = 2 + s.size();
  for (char ch : s) {
    auto cls = kClass[static_cast<unsigned char>(ch)];
    n += cls == 0 ? 0 : (cls == 1 ? 1 : 5);
  }
  return n;
}

}  // namespace platform::nostr
