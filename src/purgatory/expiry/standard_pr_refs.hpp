#pragma once
// Expiry of early-push placeholders in owner repositories: a push may write
// "refs/nostr/<event id>" before the pull-request event has arrived; when
// the placeholder's life ends without the event, the ref goes again, since
// no signed event authorises it. Runs as the first step of every purgatory
// cleanup pass.
#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "corvex/corvex.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory::expiry {

// Deletes the refs of every expired event-less placeholder (only while a
// ref still points at the recorded commit, under the repositories'
// lifecycle write locks, and only when the event is still not stored), then
// drops the placeholder; a placeholder of a contributor repository keeps its
// entry without refs. A placeholder whose event was stored meanwhile only
// loses its entry. Returns the number of entries removed. Failures only
// keep the placeholder for the next pass.
boost::asio::awaitable<std::size_t> cleanup_standard_pr_refs(const Purgatory& purgatory,
                                                             nostr::lifecycle::RepositoryLifecycleLocks& lifecycle,
                                                             corvex::SharedCorvex database);

}  // namespace vesk::purgatory::expiry
