#pragma once
// The staging registry: one record file per staged thin view under
// <root>/.quorl/staging, named by the SHA-256 of the view's path relative to
// the canonical root. A view is staged while its record exists. Writers of a
// record hold the family write lease of the view's family; readers rely on
// the atomic replacement of the file. Everything here is blocking.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "src/git/staging/record.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::staging {

std::filesystem::path registry_dir(const storage::LocalGitStorage& storage);

struct View {
  std::filesystem::path view;      // canonical, absolute
  storage::LocalGitStorage storage;  // the root the view's alternates lead to
  storage::FamilyKey family;
  std::filesystem::path record;

  // Nothing for a repository without an alternates file (not a thin view);
  // an error for anything that is not a thin view of a family.
  static platform::Result<std::optional<View>> resolve(const std::filesystem::path& view_path);

  // The view's path relative to the canonical storage root.
  platform::Result<std::filesystem::path> relative_path() const;

  platform::Result<std::optional<Record>> load() const;
  platform::Result<void> save(const Record& record) const;
  // Removes a record file durably; a missing file counts as removed.
  static platform::Result<void> unregister(const std::filesystem::path& record);
};

bool is_staged(const std::filesystem::path& view_path);
// Errs towards true: callers delete a repository only on false.
bool owes_history(const std::filesystem::path& view_path);
// True when the staged view itself holds every object reachable from `oid`
// that the family's advertised refs do not cover.
bool holds_history(const std::filesystem::path& view_path, std::string_view oid);

// Component-wise equality, so "a/b/" and "a//b" equal "a/b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vesk::git::staging
