#pragma once
// Removal of audit test events: announcements marked with the tag
// t=quorl-audit-test-event lose their repository directory (and an owner
// directory left empty) once they are two hours old, and every marked event
// of that age leaves the main event database.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

#include "corvex/corvex.hpp"
#include "platform/nostr/types.hpp"
#include "src/nostr/lifecycle/repository_locks.hpp"

namespace vesk::audit_cleanup {

inline constexpr std::chrono::seconds kInterval{1800};
inline constexpr std::uint64_t kMaxAgeSecs = 7200;
inline constexpr const char* kMarker = "quorl-audit-test-event";

// One pass at `now` (Unix seconds). Repository paths come only from the
// validated coordinate and must lie inside `git_root`, symbolic links
// resolved. `locks` may be null while the build has no repository locks.
boost::asio::awaitable<void> run_audit_cleanup_once(corvex::Corvex& database, const std::filesystem::path& git_root,
                                                    nostr::lifecycle::RepositoryLocks* locks,
                                                    platform::nostr::Timestamp now);

// A pass at once, then one every kInterval, until cancelled.
boost::asio::awaitable<void> run_audit_cleanup_loop(std::shared_ptr<corvex::Corvex> database,
                                                    std::filesystem::path git_root,
                                                    std::shared_ptr<nostr::lifecycle::RepositoryLocks> locks);

}  // namespace vesk::audit_cleanup
