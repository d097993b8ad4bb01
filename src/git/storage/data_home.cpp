#include "src/git/storage/data_home.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/git/storage/alternates.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/repository_walk.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;

namespace {

// The git data root of "<root>/.quorl/families/<format>/<identifier>.git/objects",
// as LocalGitStorage::family_objects_path spells it; nothing for another shape.
std::optional<fs::path> family_root_of(std::string_view line) {
  fs::path p = fs::path(std::string(line)).lexically_normal();
  if (!p.is_absolute()) return std::nullopt;
  if (!p.has_filename()) p = p.parent_path();
  if (p.filename() != "objects") return std::nullopt;
  const auto family = p.parent_path();
  if (family.extension() != ".git") return std::nullopt;
  const auto format = family.parent_path();
  const auto format_name = format.filename().string();
  if (format_name != ObjectFormat(ObjectFormat::Sha1).text() && format_name != ObjectFormat(ObjectFormat::Sha256).text())
    return std::nullopt;
  const auto families = format.parent_path();
  if (families.filename() != "families" || families.parent_path().filename() != ".quorl") return std::nullopt;
  return families.parent_path().parent_path();
}

// The root as given, made absolute: views made under a path that was a
// symbolic link name it so, and so do the state files.
fs::path as_given(const fs::path& root) {
  std::error_code ec;
  auto abs = fs::absolute(root, ec).lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

std::optional<MadeElsewhere> made_elsewhere(const fs::path& root) {
  std::error_code ec;
  const auto here = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto given = as_given(root);
  std::vector<fs::path> views;
  for (const auto& group : repository_groups(here)) {
    if (group.families) continue;
    auto found = subdirectories(group.dir, true);
    views.insert(views.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // The first in path order, so that every refusal names the same path.
  std::sort(views.begin(), views.end());
  for (const auto& view : views) {
    for (const auto& line : alternates_of(view)) {
      const auto named = family_root_of(line);
      if (!named || *named == here || *named == given) continue;
      std::error_code eq;
      const bool leads_here = fs::equivalent(*named, here, eq) && !eq;
      return MadeElsewhere{*named, leads_here};
    }
  }
  return std::nullopt;
}

}  // namespace vesk::git::storage
