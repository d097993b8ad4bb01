#include "platform/nostr/event_reader.hpp"

#include <array>
#include <cstring>

namespace platform::nostr::detail {

namespace {

constexpr std::array<std::int8_t, 256> make_hex() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}
constexpr auto kLowerHex = make_hex();

struct Fallback {};
struct Syntax {};

enum Field { kId, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig, kFieldCount };
constexpr const char* kNames[kFieldCount] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

class Reader {
 public:
  explicit Reader(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  // Throws Syntax or Fallback (internal only; caught in read_event_direct).
  void read(Event& e) {
    ws();
    object([&](std::string_view key) { member(key, e); });
    ws();
    if (p_ != end_) throw Syntax{};
  }

  const std::string* error() const {
    for (int f = 0; f < kFieldCount; ++f) {
      if (!seen_[f]) {
        missing_ = std::string("missing field \"") + kNames[f] + "\"";
        return &missing_;
      }
      if (!errors_[f].empty()) return &errors_[f];
    }
    return nullptr;
  }

 private:
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  char next() {
    if (p_ >= end_) throw Syntax{};
    return *p_++;
  }
  void expect(char c) {
    if (next() != c) throw Syntax{};
  }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void literal(const char* word) {
    auto n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) throw Syntax{};
    p_ += n;
  }

  // An object at p_: `value(key)` is called with p_ at each member's value
  // and must consume it.
  template <class F>
  void object(F&& value) {
    expect('{');
    ws();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      ws();
      std::string_view key = string_view_or_decode(key_buf_);
      ws();
      expect(':');
      ws();
      value(key);
      ws();
      char c = next();
      if (c == '}') return;
      if (c != ',') throw Syntax{};
    }
  }

  // An array at p_: `element()` is called with p_ at each element and must
  // consume it.
  template <class F>
  void array(F&& element) {
    expect('[');
    ws();
    if (peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      ws();
      element();
      ws();
      char c = next();
      if (c == ']') return;
      if (c != ',') throw Syntax{};
    }
  }

  void member(std::string_view key, Event& e) {
    int f = -1;
    for (int i = 0; i < kFieldCount; ++i)
      if (key == kNames[i]) f = i;
    if (f < 0) {
      skip_value(1);
      return;
    }
    // A member given twice: the document reader keeps the last one, and so
    // may ignore an earlier value of the wrong type. Leave that to it.
    if (seen_[f]) throw Fallback{};
    seen_[f] = true;
    switch (f) {
      case kId: hex_field(f, e.id.bytes.data(), 32); break;
      case kPubkey: hex_field(f, e.pubkey.bytes.data(), 32); break;
      case kSig: hex_field(f, e.sig.bytes.data(), 64); break;
      case kCreatedAt: e.created_at = uint_field(f, UINT64_MAX); break;
      case kKind: e.kind = static_cast<Kind>(uint_field(f, 65535)); break;
      case kContent:
        if (peek() != '"') {
          wrong(f, "must be a string");
          return;
        }
        e.content = std::string(string_view_or_decode(value_buf_));
        break;
      case kTags: tags(f, e.tags); break;
    }
  }

  void wrong(int f, const char* what) {
    errors_[f] = std::string("\"") + kNames[f] + "\" " + what;
    skip_value(1);
  }

  void hex_field(int f, std::uint8_t* out, std::size_t n) {
    if (peek() != '"') {
      wrong(f, "must be a string");
      return;
    }
    auto s = string_view_or_decode(value_buf_);
    bool ok = s.size() == 2 * n;
    for (std::size_t i = 0; ok && i < n; ++i) {
      int hi = kLowerHex[static_cast<unsigned char>(s[2 * i])];
      int lo = kLowerHex[static_cast<unsigned char>(s[2 * i + 1])];
      if (hi < 0 || lo < 0) ok = false;
      else out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok)
      errors_[f] = std::string("\"") + kNames[f] + "\" must be " + std::to_string(2 * n) +
                   " lower-case hex characters";
  }

  std::uint64_t uint_field(int f, std::uint64_t max) {
    char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      wrong(f, "must be an integer");
      return 0;
    }
    bool neg = false, integral = true, overflow = false;
    std::uint64_t n = 0;
    number(neg, integral, overflow, n);
    auto name = std::string("\"") + kNames[f] + "\" ";
    if (!integral || overflow || (neg && n > static_cast<std::uint64_t>(INT64_MAX) + 1)) {
      errors_[f] = name + "must be an integer within range";
    } else if (neg && n != 0) {
      errors_[f] = name + "must not be negative";
    } else if (n > max) {
      errors_[f] = name + "is out of range";
    }
    return n;
  }

  // JSON number grammar; n holds the magnitude of an integer.
  void number(bool& neg, bool& integral, bool& overflow, std::uint64_t& n) {
    if (peek() == '-') {
      neg = true;
      ++p_;
    }
    char c = next();
    if (c == '0') {
      // no leading zeros
    } else if (c >= '1' && c <= '9') {
      n = static_cast<std::uint64_t>(c - '0');
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        auto d = static_cast<std::uint64_t>(*p_++ - '0');
        if (n > (UINT64_MAX - d) / 10) overflow = true;
        n = n * 10 + d;
      }
    } else {
      throw Syntax{};
    }
    if (peek() == '.') {
      ++p_;
      integral = false;
      if (!(peek() >= '0' && peek() <= '9')) throw Syntax{};
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      // Whether a huge exponent is refused is the JSON library's business.
      throw Fallback{};
    }
  }

  void tags(int f, Tags& out) {
    if (peek() != '[') {
      wrong(f, "must be an array");
      return;
    }
    array([&] {
      if (peek() != '[') {
        if (errors_[f].empty()) errors_[f] = "every tag must be an array";
        skip_value(2);
        return;
      }
      Tag tag;
      array([&] {
        if (peek() != '"') {
          if (errors_[f].empty()) errors_[f] = "every tag element must be a string";
          skip_value(3);
        } else {
          tag.emplace_back(string_view_or_decode(value_buf_));
        }
      });
      out.push_back(std::move(tag));
    });
  }

  void skip_value(int depth) {
    if (depth > 16) throw Fallback{};  // the JSON library's depth limit decides
    char c = peek();
    if (c == '"') {
      string_view_or_decode(value_buf_);
    } else if (c == '{') {
      object([&](std::string_view) { skip_value(depth + 1); });
    } else if (c == '[') {
      array([&] { skip_value(depth + 1); });
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool neg = false, integral = true, overflow = false;
      std::uint64_t n = 0;
      number(neg, integral, overflow, n);
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else {
      throw Syntax{};
    }
  }

  // Reads a string at p_ (which must be '"'). Without escapes the result
  // points into the text; otherwise it is decoded into buf.
  std::string_view string_view_or_decode(std::string& buf) {
    expect('"');
    const char* start = p_;
    // Fast scan: printable ASCII without quote or backslash.
    while (p_ < end_) {
      auto u = static_cast<unsigned char>(*p_);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++p_;
    }
    if (p_ < end_ && *p_ == '"') {
      return std::string_view(start, static_cast<std::size_t>(p_++ - start));
    }
    buf.assign(start, p_);
    for (;;) {
      if (p_ >= end_) throw Syntax{};
      auto u = static_cast<unsigned char>(*p_);
      if (u == '"') {
        ++p_;
        return buf;
      }
      if (u < 0x20) throw Syntax{};
      if (u == '\\') {
        ++p_;
        escape(buf);
      } else if (u < 0x80) {
        buf.push_back(*p_++);
      } else {
        utf8(buf);
      }
    }
  }

  unsigned hex4() {
    if (end_ - p_ < 4) throw Syntax{};
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                               : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) throw Syntax{};
      v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
  }

  void escape(std::string& buf) {
    char c = next();
    switch (c) {
      case '"': buf.push_back('"'); return;
      case '\\': buf.push_back('\\'); return;
      case '/': buf.push_back('/'); return;
      case 'b': buf.push_back('\b'); return;
      case 'f': buf.push_back('\f'); return;
      case 'n': buf.push_back('\n'); return;
      case 'r': buf.push_back('\r'); return;
      case 't': buf.push_back('\t'); return;
      case 'u': break;
      default: throw Syntax{};
    }
    unsigned cp = hex4();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Syntax{};
      p_ += 2;
      unsigned lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) throw Syntax{};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      throw Syntax{};
    }
    if (cp < 0x80) {
      buf.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      buf.push_back(static_cast<char>(0xC0 | cp >> 6));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      buf.push_back(static_cast<char>(0xE0 | cp >> 12));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      buf.push_back(static_cast<char>(0xF0 | cp >> 18));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at
  // most U+10FFFF), copied.
  void utf8(std::string& buf) {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(i) >= lo && b(i) <= hi; };
    unsigned c = b(0);
    std::ptrdiff_t n;
    bool ok;
    auto left = end_ - p_;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      ok = left >= 2 && cont(1);
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      ok = left >= 3 && cont(1, lo, hi) && cont(2);
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      ok = left >= 4 && cont(1, lo, hi) && cont(2) && cont(3);
    } else {
      throw Syntax{};
    }
    if (!ok) throw Syntax{};
    buf.append(p_, static_cast<std::size_t>(n));
    p_ += n;
  }

  const char* p_;
  const char* end_;
  std::string key_buf_;
  std::string value_buf_;
  bool seen_[kFieldCount] = {};
  std::string errors_[kFieldCount];
  mutable std::string missing_;
};

}  // namespace

std::optional<Result<Event>> read_event_direct(std::string_view text) {
  Reader r(text);
  Event e;
  try {
    r.read(e);
  } catch (const Fallback&) {
    return std::nullopt;
  } catch (const Syntax&) {
    // The document reader gives the precise message (and decides the
    // borderline cases of the grammar itself).
    return std::nullopt;
  }
  if (const std::string* err = r.error())
    return Result<Event>(std::unexpected(Error("invalid event: " + *err, ErrorKind::InvalidInput)));
  return Result<Event>(std::move(e));
}

}  // namespace platform::nostr::detail
