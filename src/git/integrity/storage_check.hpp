#pragma once
// The storage check of one family: inspect it, let it vouch for its refs
// only while every history they reach is whole (git::history_checked; else
// git::history_complete trusts none of them) and, with repairs allowed, rewrite broken view alternates, fetch
// missing objects and the whole history of tips whose history is incomplete
// from the clone URLs of accepted announcements, pin repaired ref targets in
// the family, drop shallow markers once the closure is complete, and inspect
// again.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/integrity/family_repair_source.hpp"

namespace vesk::git::integrity {

struct PassCounters {
  std::uint64_t checked = 0, healthy = 0, repaired = 0, unresolved = 0, failed = 0;
};

struct FamilyRepairOutcome {
  FamilyIntegrityReport before;
  FamilyIntegrityReport after;
  std::vector<std::string> sources_tried;
  std::vector<std::string> source_failures;  // "<url>: <error>"

  bool repaired() const { return !before.healthy() && after.healthy(); }
};

boost::asio::awaitable<platform::Result<FamilyRepairOutcome>> check_and_repair_family(
    const storage::LocalGitStorage& storage, const storage::FamilyKey& key, bool repair,
    FamilyRepairSource& source);

// Checks one family and counts it; errors are logged and counted, not returned.
boost::asio::awaitable<void> run_one_family(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                            const std::string& trigger, bool repair, FamilyRepairSource& source,
                                            PassCounters& counters);

}  // namespace vesk::git::integrity
