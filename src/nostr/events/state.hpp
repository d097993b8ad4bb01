#pragma once
// A repository state event (kind 30618): the authorised position of every
// branch and tag, and HEAD. Values are kept as written; whatever reaches git
// from here is checked by the git wrappers (object ids, ref names).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::nostr::events {

inline constexpr platform::nostr::Kind kRepositoryStateKind = 30618;

struct BranchState {
  std::string name;    // without "refs/heads/"
  std::string commit;  // the tag's first value, as written
  friend bool operator==(const BranchState&, const BranchState&) = default;
};

struct TagState {
  std::string name;    // without "refs/tags/"
  std::string commit;
  friend bool operator==(const TagState&, const TagState&) = default;
};

struct RepositoryState {
  platform::nostr::Event event;
  std::string identifier;
  std::vector<BranchState> branches;  // tag order; repeats kept
  std::vector<TagState> tags;         // peeled "^{}" entries left out
  std::optional<std::string> head;    // "ref: " removed

  static std::expected<RepositoryState, std::string> from_event(platform::nostr::Event event);
};

}  // namespace vesk::nostr::events
