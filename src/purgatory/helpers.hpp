#pragma once
// Comparing a repository state event's declared branches and tags with git
// data: whether its objects are present, whether a push turns the current
// refs into exactly the declared set, and a readable account when not.
// Pure apart from the object lookups of can_apply_state.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::purgatory::helpers {

// One declared ref of a state event.
struct RefPair {
  std::string name;
  std::string value;
  friend bool operator==(const RefPair&, const RefPair&) = default;
};

// One ref update of a push, as the client sent it.
struct RefUpdate {
  std::string old_oid;
  std::string new_oid;
  std::string ref_name;
  friend bool operator==(const RefUpdate&, const RefUpdate&) = default;
};

using CurrentRefs = std::map<std::string, std::string>;  // ref name -> object id

inline constexpr std::string_view kZeroOid = "0000000000000000000000000000000000000000";

// Only branches and tags take part in comparisons.
bool is_relevant_ref(std::string_view name);

// Tags naming a branch or tag (peeled "^{}" entries left out) with a value,
// in tag order; repeats kept.
std::vector<RefPair> extract_refs_from_state(const platform::nostr::Event& state);

// Every declared object (values starting "ref: " excepted) is in the
// repository with its whole history (git::history_complete); a lookup that
// cannot run git counts as missing.
bool can_apply_state(const platform::nostr::Event& state, const std::filesystem::path& repository);

// Applying the updates to the current refs gives exactly the declared refs.
bool can_satisfy_state(const platform::nostr::Event& state, const std::vector<RefUpdate>& updates,
                       const CurrentRefs& current);

// Nothing when can_satisfy_state holds, else the differences joined by "; ".
std::optional<std::string> diagnose_state_mismatch(const platform::nostr::Event& state,
                                                   const std::vector<RefUpdate>& updates,
                                                   const CurrentRefs& current);

}  // namespace vesk::purgatory::helpers
