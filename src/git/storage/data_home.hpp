#pragma once
// A git data directory serves only where it was made: every view names its
// family's objects by absolute path (objects/info/alternates), so a copy or
// a move elsewhere would give its repositories the objects of the old place,
// or none. Blocking file work.
#include <filesystem>
#include <optional>

namespace vesk::git::storage {

// The git data path the views under `root` name their families under, when
// that is neither `root` nor a path that leads to it (a symbolic link left
// at the old place leads there, and is served): the directory was made
// there and has been moved or copied since. Nothing when there is no view,
// or every view's alternate names this directory; an alternate of another
// shape is the storage migration's to judge.
std::optional<std::filesystem::path> made_elsewhere(const std::filesystem::path& root);

}  // namespace vesk::git::storage
