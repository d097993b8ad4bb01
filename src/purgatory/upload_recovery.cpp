/*
 * Walks the staging registry and, for each record whose view still exists, checks that the two
 * belong together, gives the pending tips a new expiry, saves the record and hands each tip to the
 * purgatory interface. recover_one does this for one registry file and returns its number of
 * pending tips. recover_pending_uploads sums the results and turns a record's error into a log
 * line and a count, so that one bad record does not stop the others.
 */
#include "src/purgatory/upload_recovery.hpp"

#include <system_error>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "src/git/names.hpp"
#include "src/git/staging/registry_scan.hpp"
#include "src/git/staging/view.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git::staging {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::git::staging";

// Owner views "<npub>/<identifier>.git" and contributor views
// "prs/<submitter hex>/<identifier>.git".
bool supported_layout(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  auto identifier_of = [](const std::string& name) -> std::optional<std::string> {
    if (name.size() <= 4 || !name.ends_with(".git")) return std::nullopt;
    return name.substr(0, name.size() - 4);
  };
  // The count includes every component, so "x.git" alone or a path nested deeper is refused.
  if (parts.size() == 2) {
    auto id = identifier_of(parts[1]);
    return id && validate_repository_coordinate(parts[0], *id);
  }
  if (parts.size() == 3 && parts[0] == "prs") {
    auto id = identifier_of(parts[2]);
    return id && platform::is_lower_hex(parts[1], 64) && validate_repository_identifier(*id);
  }
  return false;
}

Result<std::size_t> recover_one(const storage::LocalGitStorage& storage, const fs::path& file,
                                purgatory::UploadPlaceholderRecovery& purgatory) {
  VESK_TRY(auto record, read_registry_file(file));
  VESK_TRY(auto rel, plain_view_path(record.view, "invalid staging view path"));
  fs::path view_path = storage.root() / rel;
  std::error_code ec;
  // A record whose view is gone is no error: it is left as it is and counts as a record with no
  // uploads.
  if (!fs::exists(view_path, ec)) return 0;
  VESK_TRY(auto view, View::resolve(view_path));
  if (!view) return fail("staged view has no family");
  if (!supported_layout(rel)) return fail("unsupported staged view path");
  // The save below goes through the view, so the file that was read must be the one the view
  // itself names. Both are canonicalised, because a symbolic link would otherwise make one file
  // look like two.
  fs::path canonical_file = fs::weakly_canonical(file, ec);
  fs::path canonical_record = fs::weakly_canonical(view->record, ec);
  if (!same_path(canonical_file, canonical_record)) return fail("staging registry path does not match view");

  // Counted from now, so time spent shut down does not use up the lifetime; all tips of the record
  // share one expiry.
  auto expires = std::chrono::system_clock::now() + kPendingUploadLifetime;
  for (auto& p : record.pending) p.expires_at = expires;
  // Saved before the first placeholder is made, so the purgatory is given an expiry that is
  // already on record.
  VESK_TRY_VOID(view->save(record));
  for (const auto& p : record.pending) {
    if (!p.tip.reference.starts_with("refs/nostr/")) return fail("invalid pending ref");
    std::string_view event_id = std::string_view(p.tip.reference).substr(std::string_view("refs/nostr/").size());
    VESK_TRY_VOID(purgatory.recover_upload_placeholder(view->view, event_id, p.tip.oid, p.expires_at));
  }
  return record.pending.size();
}

}  // namespace

Result<UploadRecoveryCounts> recover_pending_uploads(const storage::LocalGitStorage& storage,
                                                     purgatory::UploadPlaceholderRecovery& purgatory) {
  UploadRecoveryCounts counts;
  VESK_TRY(auto files, list_registry(storage));
  for (const auto& file : files) {
    auto one = recover_one(storage, file, purgatory);
    if (!one) {
      ++counts.failed;
      VESK_LOG_ERROR(kTarget, "Cannot recover staged upload expiry; leaving record and data for inspection",
                     platform::log::field("record", file.string()), platform::log::field("error", one.error().report()));
      continue;
    }
    // A record with two pending tips adds 1 here and 2 to uploads.
    ++counts.records;
    counts.uploads += *one;
  }
  return counts;
}

}  // namespace vesk::git::staging
