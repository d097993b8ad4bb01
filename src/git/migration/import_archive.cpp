#include "src/git/migration/import_archive.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/base/log.hpp"
#include "src/git/history.hpp"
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
  // The archive may come from an earlier version, whose fetches could leave
  // a history incomplete: its refs join the family's (and a restored view's)
  // only with the family no longer vouching for them, unless they are whole.
  std::vector<std::string> tips;
  for (const auto& [name, snap] : refs)
    if (!snap.symbolic_target) tips.push_back(snap.oid);
  if (history_checked(family) && !history_complete(family, tips)) {
    VESK_LOG_WARN(kLogTarget, "Restored archive names a history that is incomplete; the storage check will look",
                  platform::log::field("repository", archived.string()),
                  platform::log::field("identifier", key.identifier()));
    VESK_TRY_VOID(mark_history_checked(family, false));
  }
  for (const auto& [name, snap] : refs) VESK_TRY_VOID(retain_family_tip(storage, key, family, name, snap.oid));
  return {};
}

}  // namespace vesk::git::migration
