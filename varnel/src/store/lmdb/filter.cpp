#include "varnel/src/store/lmdb/filter.hpp"

#include <cstring>

#include "varnel/src/store/lmdb/keys.hpp"

namespace varnel::store::lmdb {

namespace pn = platform::nostr;

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; }

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool tag_qualifies(std::span<const std::string_view> tag, char letter,
                   const std::set<std::string, std::less<>>& values) {
  if (tag.size() < 2) return false;
  if (tag[0].size() != 1) return false;
  unsigned char c = static_cast<unsigned char>(tag[0][0]);
  if (!is_ascii_letter(c) || tag[0][0] != letter) return false;
  return values.find(tag[1]) != values.end();
}

}  // namespace

DatabaseFilter DatabaseFilter::from(pn::Filter f) {
  DatabaseFilter d;
  d.since = f.since;
  d.until = f.until;
  if (f.search) {
    std::string s = std::move(*f.search);
    for (char& ch : s) ch = static_cast<char>(fold(static_cast<unsigned char>(ch)));
    d.search = std::move(s);
  }
  if (f.ids) d.ids.insert(f.ids->begin(), f.ids->end());
  if (f.authors) d.authors.insert(f.authors->begin(), f.authors->end());
  if (f.kinds) d.kinds.insert(f.kinds->begin(), f.kinds->end());
  for (auto& [letter, values] : f.tags) {
    auto& out = d.generic_tags[letter];
    for (auto& v : values) out.insert(v);
  }
  return d;
}

bool DatabaseFilter::match_event(const DatabaseEvent& e) const {
  if (!ids.empty() && !ids.contains(pn::EventId::from_bytes(e.id))) return false;
  if (!authors.empty() && !authors.contains(pn::PublicKey::from_bytes(e.pubkey))) return false;
  if (!kinds.empty() && !kinds.contains(e.kind)) return false;
  if (since && e.created_at < *since) return false;
  if (until && e.created_at > *until) return false;
  if (!generic_tags.empty()) {
    if (e.tag_count() == 0) return false;
    for (const auto& [letter, values] : generic_tags) {
      bool found = false;
      for (std::size_t i = 0; i < e.tag_count() && !found; ++i) found = tag_qualifies(e.tag(i), letter, values);
      if (!found) return false;
    }
  }
  if (!search) return true;
  if (match_content(*search, e.content)) return true;
  for (std::size_t i = 0; i < e.tag_count(); ++i) {
    auto t = e.tag(i);
    if (t.size() < 2) continue;
    if (t[0] == "name" || t[0] == "title" || t[0] == "subject" || t[0] == "description") {
      if (match_content(*search, t[1])) return true;
    }
  }
  return false;
}

bool match_content(std::string_view search, std::string_view text) {
  if (search.empty() || search.size() > text.size()) return false;
  const std::size_t n = search.size();
  const auto* s = reinterpret_cast<const unsigned char*>(search.data());
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i + n <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < n && fold(t[i + j]) == fold(s[j])) ++j;
    if (j == n) return true;
  }
  return false;
}

}  // namespace varnel::store::lmdb
