#pragma once
// What one promotion pass did, and what each of its steps did: the failures
// in the order they happened and the counts of released events and of
// changed repositories and refs. Steps merge by adding counts and
// appending errors.
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::git::sync {

struct ProcessResult {
  std::vector<std::string> errors;
  std::uint64_t announcements_released = 0;
  std::uint64_t states_released = 0;
  std::uint64_t prs_released = 0;
  std::uint64_t repos_synced = 0;
  std::uint64_t refs_created = 0;
  std::uint64_t refs_updated = 0;
  std::uint64_t refs_deleted = 0;

  void merge(ProcessResult step) {
    for (auto& e : step.errors) errors.push_back(std::move(e));
    announcements_released += step.announcements_released;
    states_released += step.states_released;
    prs_released += step.prs_released;
    repos_synced += step.repos_synced;
    refs_created += step.refs_created;
    refs_updated += step.refs_updated;
    refs_deleted += step.refs_deleted;
  }
  bool released_any() const { return announcements_released + states_released + prs_released > 0; }
};

}  // namespace vesk::git::sync
