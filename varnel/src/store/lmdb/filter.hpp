#pragma once
// DatabaseFilter: a Nostr filter converted once per query into a form made
// for fast repeated tests against stored records.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/nostr/filter.hpp"
#include "varnel/src/store/lmdb/record.hpp"

namespace varnel::store::lmdb {

class DatabaseFilter {
 public:
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> until;
  std::optional<std::string> search;  // lower-cased (ASCII only)
  // An empty set sets no condition: a present but empty list behaves like an
  // absent one.
  std::unordered_set<platform::nostr::EventId> ids;
  std::unordered_set<platform::nostr::PublicKey> authors;
  std::unordered_set<std::uint16_t> kinds;
  std::map<char, std::set<std::string, std::less<>>> generic_tags;

  static DatabaseFilter from(platform::nostr::Filter filter);
  bool match_event(const DatabaseEvent& event) const;
};

// Whether search (already lower-cased) occurs in text under ASCII case
// folding. An empty search matches nothing.
bool match_content(std::string_view search, std::string_view text);

}  // namespace varnel::store::lmdb
