#include "src/purgatory/helpers.hpp"

#include <fmt/format.h>

#include "src/git/history.hpp"

namespace vesk::purgatory::helpers {

namespace {

std::map<std::string, std::string> expected_refs(const platform::nostr::Event& state) {
  std::map<std::string, std::string> out;
  for (auto& p : extract_refs_from_state(state)) out.insert_or_assign(std::move(p.name), std::move(p.value));
  return out;
}

std::map<std::string, std::string> resulting_refs(const std::vector<RefUpdate>& updates, const CurrentRefs& current) {
  std::map<std::string, std::string> out;
  for (const auto& [name, oid] : current)
    if (is_relevant_ref(name)) out.emplace(name, oid);
  for (const auto& u : updates) {
    if (!is_relevant_ref(u.ref_name)) continue;
    if (u.new_oid == kZeroOid)
      out.erase(u.ref_name);
    else
      out.insert_or_assign(u.ref_name, u.new_oid);
  }
  return out;
}

std::string_view short8(std::string_view v) { return v.substr(0, 8); }

}  // namespace

bool is_relevant_ref(std::string_view name) {
  return name.starts_with("refs/heads/") || name.starts_with("refs/tags/");
}

std::vector<RefPair> extract_refs_from_state(const platform::nostr::Event& state) {
  std::vector<RefPair> out;
  for (const auto& t : state.tags) {
    if (t.size() < 2 || !is_relevant_ref(t[0]) || t[0].ends_with("^{}")) continue;
    out.push_back({t[0], t[1]});
  }
  return out;
}

bool can_apply_state(const platform::nostr::Event& state, const std::filesystem::path& repository) {
  std::vector<std::string> declared;
  for (auto& p : extract_refs_from_state(state))
    if (!p.value.starts_with("ref: ")) declared.push_back(std::move(p.value));
  return git::history_complete(repository, declared);
}

bool can_satisfy_state(const platform::nostr::Event& state, const std::vector<RefUpdate>& updates,
                       const CurrentRefs& current) {
  return expected_refs(state) == resulting_refs(updates, current);
}

std::optional<std::string> diagnose_state_mismatch(const platform::nostr::Event& state,
                                                   const std::vector<RefUpdate>& updates,
                                                   const CurrentRefs& current) {
  const auto expected = expected_refs(state);
  const auto resulting = resulting_refs(updates, current);
  if (expected == resulting) return std::nullopt;
  std::vector<std::string> msgs;
  for (const auto& [name, declared] : expected) {
    auto it = resulting.find(name);
    if (it == resulting.end())
      msgs.push_back(fmt::format("{} missing (state declares {})", name, short8(declared)));
    else if (it->second != declared)
      msgs.push_back(fmt::format("{} would be at {} but state declares {}", name, short8(it->second), short8(declared)));
  }
  for (const auto& [name, value] : resulting)
    if (!expected.contains(name))
      msgs.push_back(fmt::format("{} would exist at {} but state doesn't declare it", name, short8(value)));
  if (msgs.empty()) return std::string("Unknown mismatch");
  return fmt::format("{}", fmt::join(msgs, "; "));
}

}  // namespace vesk::purgatory::helpers
