#pragma once
// One legacy repository the migration converts.
#include <filesystem>

#include "src/git/storage/family_key.hpp"

namespace vesk::git::migration {

struct Candidate {
  // Where the repository data is taken from: the served path, or its backup
  // when an interrupted run is resumed from the backup.
  std::filesystem::path source_path;
  std::filesystem::path relative_path;  // the served path relative to the root
  storage::FamilyKey family_key;
  std::filesystem::path backup_path;
  std::filesystem::path journal_path;
  bool recovered = false;  // re-created from a journal of an interrupted run
};

inline constexpr const char* kLogTarget = "vesk_quorl::git::migration";

}  // namespace vesk::git::migration
