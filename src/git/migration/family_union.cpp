#include "src/git/migration/family_union.hpp"
#include "src/git/migration/fs_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/process/run.hpp"
#include "src/git/history.hpp"
#include "src/git/migration/install.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/migration/objects.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

namespace {

}  // namespace

fs::path family_staging_root(const fs::path& root) { return migration_root(root) / "family-staging"; }
fs::path union_packs_root(const fs::path& root) { return migration_root(root) / "union-packs"; }
fs::path union_pack_dir(const fs::path& root, const storage::FamilyKey& key) {
  return union_packs_root(root) / std::string(key.format().text()) / key.identifier();
}

Result<void> build_family_union(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                const std::vector<Candidate>& candidates) {
  const auto& root = storage.root();
  const auto format = key.format();
  VESK_TRY(auto family, storage.ensure_family(key));
  // What comes in here was written by an earlier version and checked by
  // nothing: the storage check vouches for it once it found it whole.
  VESK_TRY_VOID(mark_history_checked(family, false));

  auto staging_root = family_staging_root(root);
  auto staging = staging_root / std::string(format.text()) / (key.identifier() + ".git");
  VESK_TRY_VOID(remove_migration_staging(staging, staging_root));
  std::error_code ec;
  fs::create_directories(staging.parent_path(), ec);
  if (ec) return io_error(ec, "create migration family staging directory");
  VESK_TRY_VOID(run_git(std::nullopt,
                        {"init", "--bare", "--quiet", fmt::format("--object-format={}", format.text()),
                         platform::process::lossy_utf8(staging.string())},
                        "initialize migration family staging repository"));

  std::vector<fs::path> sources{family};
  for (const auto& c : candidates) sources.push_back(c.source_path);
  std::vector<std::string> explicit_list;
  for (const auto& source : sources) {
    VESK_TRY(auto found, storage::ObjectFormat::detect(source));
    if (found != format) return platform::fail("object format mismatch while merging " + source.string());
    VESK_TRY(auto ids, list_all_objects(source));
    explicit_list.insert(explicit_list.end(), ids.begin(), ids.end());
    VESK_TRY_VOID(copy_object_database(source, staging, format));
  }
  std::sort(explicit_list.begin(), explicit_list.end());
  explicit_list.erase(std::unique(explicit_list.begin(), explicit_list.end()), explicit_list.end());
  VESK_TRY_VOID(ensure_oids(staging, explicit_list));

  if (!explicit_list.empty()) {
    auto union_dir = union_pack_dir(root, key);
    VESK_TRY_VOID(remove_migration_staging(union_dir, union_packs_root(root)));
    fs::create_directories(union_dir, ec);
    if (ec) return io_error(ec, "create union pack directory " + union_dir.string());
    VESK_TRY(auto hash, pack_explicit_objects(staging, union_dir / "pack", explicit_list));
    auto pack_name = fmt::format("pack-{}.pack", hash);
    auto idx_name = fmt::format("pack-{}.idx", hash);
    VESK_TRY_VOID(verify_pack(union_dir / idx_name, staging));
    auto family_pack = family / "objects" / "pack";
    fs::create_directories(family_pack, ec);
    if (ec) return io_error(ec, "create family pack directory " + family_pack.string());
    // The pack first: git must never see an index without its pack.
    VESK_TRY_VOID(install_if_absent(union_dir / pack_name, family_pack / pack_name));
    VESK_TRY_VOID(install_if_absent(union_dir / idx_name, family_pack / idx_name));
    VESK_TRY_VOID(fsync_directory(family_pack));
  }
  VESK_TRY_VOID(ensure_oids(family, explicit_list));

  for (const auto& c : candidates) {
    VESK_TRY(auto refs, snapshot_refs(c.source_path));
    for (const auto& [name, snap] : refs)
      VESK_TRY_VOID(retain_family_tip(storage, key, family, name, snap.oid));
  }
  VESK_TRY_VOID(audit_family_connectivity(family));
  return remove_migration_staging(staging, staging_root);
}

}  // namespace vesk::git::migration
