#pragma once
// Staging a push: keeping a push's objects in its thin view (instead of the
// shared family) while the events it rests on are not accepted yet, and the
// inspections of a view's own objects that compaction needs. Blocking; the
// caller holds the family write lease.
#include <filesystem>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/staging/record.hpp"
#include "src/git/staging/view.hpp"

namespace vesk::git::staging {

// Registers the view as staged with the owed tips (signed history the family
// must receive once git accepted the push) and the pending pull-request tips
// (each waiting 1800 s for its event). False when the path is not a thin view
// (nothing recorded). On first staging, objects the view already held are
// moved into the family first, so that what stays in the view is exactly
// the staged push.
platform::Result<bool> stage_upload(const std::filesystem::path& view, const std::vector<Tip>& owed,
                                    const std::vector<Tip>& pending);

// Deletes the view's loose objects that the family already holds.
platform::Result<void> remove_loose_copies(const View& view);

// True when the view's object store holds anything outside "info".
platform::Result<bool> has_local_objects(const View& view);

}  // namespace vesk::git::staging
