#pragma once
// What a session's earlier events, admitted but not stored yet, could take
// out of the store once they are: a replaceable or addressable event the
// older version at its address (kind, author and, for an addressable one,
// `d` value), a deletion or vanish request what its author stored. An
// acceptance ahead of those saves that rests on a stored version holds only
// when none of them can take that version out.
#include <optional>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"

namespace platform::relay {

class PendingSaves {
 public:
  // Keeps what `event` could take out; other events take nothing.
  void add(const nostr::Event& event);
  // True when an event added could take out the stored `version`.
  bool may_take_out(const nostr::Event& version) const;
  // True when an event added is a request of `author`, which may take out
  // any event of theirs, regular ones and addresses too.
  bool requested_by(const nostr::PublicKey& author) const;
  bool has_requests() const { return !requesters_.empty(); }
  bool empty() const { return addresses_.empty() && requesters_.empty(); }

  // True when saving `event` can take out an event already stored.
  static bool takes_out(const nostr::Event& event);

 private:
  struct Address {
    nostr::Kind kind;
    nostr::PublicKey author;
    std::optional<std::string> identifier;  // `d` of an addressable event; none matches any
  };
  std::vector<Address> addresses_;
  std::vector<nostr::PublicKey> requesters_;
};

}  // namespace platform::relay
