#pragma once
// A git data directory serves only where it was made: every view names its
// family's objects by absolute path (objects/info/alternates), so a copy or
// a move elsewhere would give its repositories the objects of the old place,
// or none, and the paths its state files keep would lie outside it.
// Blocking file work.
#include <filesystem>
#include <optional>

namespace vesk::git::storage {

struct MadeElsewhere {
  std::filesystem::path at;
  // Whether that path still leads to this directory (a symbolic link left
  // at the old place).
  bool leads_here = false;
};

// The git data path the views under `root` name their families under, when
// that is neither `root` as given nor its real path: the directory was made
// there and has been moved or copied since. The directory's other files
// (the held announcements' views, for one) name it by that path too, so it
// serves only under it, also when a symbolic link there leads here. Nothing
// when there is no view, or every view's alternate names this directory; an
// alternate of another shape is the storage migration's to judge.
std::optional<MadeElsewhere> made_elsewhere(const std::filesystem::path& root);

}  // namespace vesk::git::storage
