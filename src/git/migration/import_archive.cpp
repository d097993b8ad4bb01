#include "src/git/migration/import_archive.hpp"

#include <fmt/format.h>

#include "src/git/migration/install.hpp"
#include "src/git/migration/objects.hpp"

namespace vesk::git::migration {

platform::Result<void> import_archived_repository(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                                  const std::filesystem::path& archived) {
  VESK_TRY(auto format, storage::ObjectFormat::detect(archived));
  if (format != key.format())
    return platform::fail(fmt::format("archived repository {} uses {}, expected {}", archived.string(), format.text(),
                                      key.format().text()),
                          platform::ErrorKind::Conflict);
  VESK_TRY(auto family, storage.ensure_family(key));
  VESK_TRY(auto objects, list_all_objects(archived));
  VESK_TRY_VOID(copy_object_database(archived, family, key.format()));
  VESK_TRY_VOID(ensure_oids(family, objects));
  VESK_TRY(auto refs, snapshot_refs(archived));
  for (const auto& [name, snap] : refs) VESK_TRY_VOID(retain_family_tip(storage, key, family, name, snap.oid));
  return {};
}

}  // namespace vesk::git::migration
