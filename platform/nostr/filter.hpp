#pragma once
// The NIP-01 request filter: JSON read and write, and the match test.
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"

namespace platform::nostr {

struct Filter {
  // An absent list and an empty list are kept apart (they are written back
  // differently); match() treats both as "no condition".
  std::optional<std::set<EventId>> ids;
  std::optional<std::set<PublicKey>> authors;
  std::optional<std::set<Kind>> kinds;
  std::optional<Timestamp> since;
  std::optional<Timestamp> until;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> search;
  // "#<letter>" conditions: one ASCII letter (case matters) to its values.
  // A letter with an empty value set matches no event.
  std::map<char, std::set<std::string>> tags;

  // Reads a filter object. Unknown members are ignored; a "#" member whose
  // name is not "#" and one ASCII letter is an error, as are ids or authors
  // that are not 64 hex digits and numbers that are not integers in range.
  static Result<Filter> from_json(std::string_view text);
  static Result<Filter> from_json(const boost::json::value& v);

  // Deterministic compact text: members in the order ids, authors, kinds,
  // "#X" (letters ascending by byte), since, until, limit, search; the
  // values of each set ascending. Equal filters give equal texts, so the
  // text serves as identity and sort key.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // to_json().size(), without writing the text.
  std::size_t json_size() const;
  boost::json::value to_json_value() const;

  bool match(const Event& e) const;
  // No condition and no limit at all.
  bool is_empty() const;

  // Builder helpers.
  Filter& add_id(const EventId& id) { if (!ids) ids.emplace(); ids->insert(id); return *this; }
  Filter& add_author(const PublicKey& k) { if (!authors) authors.emplace(); authors->insert(k); return *this; }
  Filter& add_kind(Kind k) { if (!kinds) kinds.emplace(); kinds->insert(k); return *this; }
  Filter& add_tag(char letter, std::string value) { tags[letter].insert(std::move(value)); return *this; }
  Filter& with_since(Timestamp t) { since = t; return *this; }
  Filter& with_until(Timestamp t) { until = t; return *this; }
  Filter& with_limit(std::uint64_t n) { limit = n; return *this; }
  Filter& with_search(std::string s) { search = std::move(s); return *this; }

  friend bool operator==(const Filter&, const Filter&) = default;
};

// True when search occurs in text under ASCII case folding (bytes A-Z equal
// a-z; all other bytes must be equal). An empty search matches nothing.
bool match_search(std::string_view search, std::string_view text);

}  // namespace platform::nostr
