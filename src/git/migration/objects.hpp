#pragma once
// The small file and git operations the migration and the archive import
// build on. Objects enter a family only through install_if_absent (a link or
// copy of a complete file, kept when already present, a pack before its
// index); nothing here deletes from a family. Blocking.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {

// git <args> (in `cwd` when given), stdin empty, output discarded. A non-zero
// exit is "<context>: <stderr trimmed>"; a spawn failure is passed on.
platform::Result<void> run_git(const std::optional<std::filesystem::path>& cwd, const std::vector<std::string>& args,
                               std::string_view context);

// Every object git can read in the repository (alternates included), in git's order.
platform::Result<std::vector<std::string>> list_all_objects(const std::filesystem::path& repo);
// git cat-file -e; only a spawn failure is an error.
platform::Result<bool> oid_is_available(const std::filesystem::path& repo, std::string_view oid);
// Fails with "object {} is missing from {}" for the first id git cannot read there.
platform::Result<void> ensure_oids(const std::filesystem::path& repo, const std::vector<std::string>& oids);
platform::Result<std::array<std::uint8_t, 32>> sha256_file(const std::filesystem::path& path);
// Run in a repository of the pack's object format: outside one git assumes
// SHA-1 and refuses every SHA-256 pack.
platform::Result<void> verify_pack(const std::filesystem::path& index, const std::filesystem::path& repo);
platform::Result<void> install_if_absent(const std::filesystem::path& source, const std::filesystem::path& destination);
// Recursive copy of directories and regular files; a missing source copies nothing.
platform::Result<void> copy_directory_contents(const std::filesystem::path& source, const std::filesystem::path& destination);
// Removes `path` recursively when it lies strictly inside `staging_root`.
platform::Result<void> remove_migration_staging(const std::filesystem::path& path, const std::filesystem::path& staging_root);
// Loose objects and indexed packs of `source` into `destination`.
platform::Result<void> copy_object_database(const std::filesystem::path& source, const std::filesystem::path& destination,
                                            storage::ObjectFormat format);
// git pack-objects <base> fed with the ids; returns the pack hash.
platform::Result<std::string> pack_explicit_objects(const std::filesystem::path& repo, const std::filesystem::path& base,
                                                    const std::vector<std::string>& oids);
// Retention and base refs for (ref name, oid) in the family, when the object is there.
platform::Result<void> retain_family_tip(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                         const std::filesystem::path& repo, std::string_view ref_name,
                                         std::string_view oid);
// git fsck in the family; an unhappy verdict is only logged.
platform::Result<void> audit_family_connectivity(const std::filesystem::path& family);

// True when `path` lies strictly inside `root`, compared component by component.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vesk::git::migration
