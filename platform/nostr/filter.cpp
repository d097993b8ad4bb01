#include "platform/nostr/filter.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>

#include "platform/nostr/json_text.hpp"

namespace platform::nostr {

namespace bj = boost::json;

namespace {
Error bad(std::string msg) { return Error("invalid filter: " + std::move(msg), ErrorKind::InvalidInput); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

Result<std::uint64_t> read_uint(const bj::value& v, const std::string& what, std::uint64_t max) {
  std::uint64_t n;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() < 0) return fail(bad(what + " must not be negative"));
    n = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return fail(bad(what + " must be an integer within range"));
  }
  if (n > max) return fail(bad(what + " is out of range"));
  return n;
}

template <class T>
Result<std::set<T>> read_hex_set(const bj::value& v, const char* what) {
  if (!v.is_array()) return fail(bad(std::string("\"") + what + "\" must be an array"));
  std::set<T> out;
  for (const auto& x : v.get_array()) {
    if (!x.is_string()) return fail(bad(std::string("\"") + what + "\" entries must be strings"));
    auto b = T::from_hex(std::string_view(x.get_string().data(), x.get_string().size()));
    if (!b) return fail(bad(std::string("\"") + what + "\" entry: " + b.error().message()));
    out.insert(*b);
  }
  return out;
}

void append_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
}  // namespace

bool match_search(std::string_view search, std::string_view text) {
  if (search.empty() || search.size() > text.size()) return false;
  const std::size_t last = text.size() - search.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t j = 0;
    while (j < search.size() && fold(text[i + j]) == fold(search[j])) ++j;
    if (j == search.size()) return true;
  }
  return false;
}

Result<Filter> Filter::from_json(const bj::value& v) {
  if (!v.is_object()) return fail(bad("not a JSON object"));
  Filter f;
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const auto& val = kv.value();
    if (key == "ids") {
      VESK_TRY(f.ids, read_hex_set<EventId>(val, "ids"));
    } else if (key == "authors") {
      VESK_TRY(f.authors, read_hex_set<PublicKey>(val, "authors"));
    } else if (key == "kinds") {
      if (!val.is_array()) return fail(bad("\"kinds\" must be an array"));
      std::set<Kind> ks;
      for (const auto& k : val.get_array()) {
        VESK_TRY(auto n, read_uint(k, "kind", 65535));
        ks.insert(static_cast<Kind>(n));
      }
      f.kinds = std::move(ks);
    } else if (key == "since") {
      VESK_TRY(f.since, read_uint(val, "\"since\"", UINT64_MAX));
    } else if (key == "until") {
      VESK_TRY(f.until, read_uint(val, "\"until\"", UINT64_MAX));
    } else if (key == "limit") {
      VESK_TRY(f.limit, read_uint(val, "\"limit\"", UINT64_MAX));
    } else if (key == "search") {
      if (!val.is_string()) return fail(bad("\"search\" must be a string"));
      f.search = std::string(val.get_string().data(), val.get_string().size());
    } else if (key.starts_with('#')) {
      if (key.size() != 2 || !is_ascii_letter(key[1]))
        return fail(bad("tag condition \"" + std::string(key) + "\" must name one ASCII letter"));
      if (!val.is_array()) return fail(bad("\"" + std::string(key) + "\" must be an array"));
      std::set<std::string> values;
      for (const auto& s : val.get_array()) {
        if (!s.is_string()) return fail(bad("\"" + std::string(key) + "\" entries must be strings"));
        values.emplace(s.get_string().data(), s.get_string().size());
      }
      f.tags[key[1]] = std::move(values);
    }
  }
  return f;
}

Result<Filter> Filter::from_json(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return fail(bad("malformed JSON: " + ec.message()));
  return from_json(v);
}

void Filter::append_json(std::string& out) const {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(k);
    out += "\":";
  };
  auto hex_set = [&](std::string_view k, const auto& set) {
    key(k);
    out.push_back('[');
    bool f = true;
    for (const auto& x : set) {
      if (!f) out.push_back(',');
      f = false;
      out.push_back('"');
      out += x.hex();
      out.push_back('"');
    }
    out.push_back(']');
  };
  if (ids) hex_set("ids", *ids);
  if (authors) hex_set("authors", *authors);
  if (kinds) {
    key("kinds");
    out.push_back('[');
    bool f = true;
    for (auto k : *kinds) {
      if (!f) out.push_back(',');
      f = false;
      append_uint(out, k);
    }
    out.push_back(']');
  }
  for (const auto& [letter, values] : tags) {
    char name[2] = {'#', letter};
    key(std::string_view(name, 2));
    out.push_back('[');
    bool f = true;
    for (const auto& s : values) {
      if (!f) out.push_back(',');
      f = false;
      append_json_string(out, s);
    }
    out.push_back(']');
  }
  if (since) { key("since"); append_uint(out, *since); }
  if (until) { key("until"); append_uint(out, *until); }
  if (limit) { key("limit"); append_uint(out, *limit); }
  if (search) { key("search"); append_json_string(out, *search); }
  out.push_back('}');
}

namespace {
std::size_t uint_size(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}
}  // namespace

// Mirrors append_json piece by piece.
std::size_t Filter::json_size() const {
  std::size_t n = 2;  // {}
  std::size_t members = 0;
  auto key = [&](std::size_t name) {
    ++members;
    n += name + 3;  // "name":
  };
  auto list = [&](std::size_t items, std::size_t item_bytes) {
    n += 2 + item_bytes + (items > 0 ? items - 1 : 0);  // [] and commas
  };
  if (ids) {
    key(3);
    list(ids->size(), ids->size() * (2 * EventId::size + 2));
  }
  if (authors) {
    key(7);
    list(authors->size(), authors->size() * (2 * PublicKey::size + 2));
  }
  if (kinds) {
    key(5);
    std::size_t bytes = 0;
    for (auto k : *kinds) bytes += uint_size(k);
    list(kinds->size(), bytes);
  }
  for (const auto& [letter, values] : tags) {
    key(2);
    std::size_t bytes = 0;
    for (const auto& s : values) bytes += json_string_size(s);
    list(values.size(), bytes);
  }
  if (since) { key(5); n += uint_size(*since); }
  if (until) { key(5); n += uint_size(*until); }
  if (limit) { key(5); n += uint_size(*limit); }
  if (search) { key(6); n += json_string_size(*search); }
  return n + (members > 0 ? members - 1 : 0);
}

std::string Filter::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

bj::value Filter::to_json_value() const {
  boost::system::error_code ec;
  return bj::parse(to_json(), ec);  // our own writer's output always parses
}

bool Filter::is_empty() const {
  return !ids && !authors && !kinds && !since && !until && !limit && !search && tags.empty();
}

bool Filter::match(const Event& e) const {
  if (ids && !ids->empty() && !ids->contains(e.id)) return false;
  if (authors && !authors->empty() && !authors->contains(e.pubkey)) return false;
  if (kinds && !kinds->empty() && !kinds->contains(e.kind)) return false;
  if (since && e.created_at < *since) return false;
  if (until && e.created_at > *until) return false;
  for (const auto& [letter, values] : tags) {
    bool found = false;
    for (const auto& t : e.tags) {
      if (t.size() >= 2 && t[0].size() == 1 && t[0][0] == letter && values.contains(t[1])) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (search) {
    if (match_search(*search, e.content)) return true;
    for (const auto& t : e.tags) {
      if (t.size() >= 2 && (t[0] == "name" || t[0] == "title" || t[0] == "subject" || t[0] == "description") &&
          match_search(*search, t[1]))
        return true;
    }
    return false;
  }
  return true;
}

}  // namespace platform::nostr
