#pragma once
// A signed event, its JSON forms, the canonical serialisation that its id is
// the hash of, and verification.
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"

namespace platform::nostr {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct Event {
  EventId id;
  PublicKey pubkey;
  Timestamp created_at = 0;
  Kind kind = 0;
  Tags tags;
  std::string content;
  Signature sig;

  // Reads the NIP-01 event object. Checks the shape and types of every
  // member (lower-case hex of the right length, integer kind and time in
  // range, tags as arrays of strings) but neither the id nor the signature;
  // members with other names are ignored.
  static Result<Event> from_json(std::string_view text);
  static Result<Event> from_json(const boost::json::value& v);

  // Compact JSON, members in the order id, pubkey, created_at, kind, tags,
  // content, sig.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // Exact length of to_json(), without building it.
  std::size_t json_size() const;
  // The same object as a Boost.JSON value (members in the same order), for
  // embedding in larger documents.
  boost::json::value to_json_value() const;

  // SHA-256 of the canonical serialisation.
  EventId compute_id() const;
  bool verify_id() const { return compute_id() == id; }
  bool verify_signature() const;
  // Both checks; the error says which failed.
  Result<void> verify() const;

  friend bool operator==(const Event&, const Event&) = default;
};

// [0,"<pubkey hex>",created_at,kind,tags,"content"] without white space,
// strings escaped by append_json_string.
std::string canonical_serialization(const PublicKey& pubkey, Timestamp created_at, Kind kind,
                                    const Tags& tags, std::string_view content);
EventId compute_event_id(const PublicKey& pubkey, Timestamp created_at, Kind kind, const Tags& tags,
                         std::string_view content);

// Result order of every query: newest created_at first, equal times by id
// ascending.
struct EventOrder {
  bool operator()(const Event& a, const Event& b) const {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  }
};
inline bool event_sorts_before(const Event& a, const Event& b) { return EventOrder{}(a, b); }

// Appends a tag list as JSON (used by the canonical and the compact forms).
void append_tags_json(std::string& out, const Tags& tags);

}  // namespace platform::nostr
