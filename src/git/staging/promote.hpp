#pragma once
// Moving staged history into the family: promotion of accepted tips (a
// local fetch from the view into the family, then the family's retention and
// negotiation refs), settlement of owed tips after a push, and compaction of
// a staged view, which leaves the registry once nothing is owed or its own.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/staging/record.hpp"
#include "src/git/staging/view.hpp"
#include "src/nostr/events/state.hpp"

namespace vesk::git::staging {

// Takes the family write lease (waiting as long as needed; never call it
// while holding that family's lease) and promotes the tips on the blocking
// pool, then asks for maintenance of the view. A view that is not staged or
// not a thin view succeeds at once.
boost::asio::awaitable<platform::Result<void>> promote_accepted_tips(std::filesystem::path view,
                                                                     std::vector<Tip> tips);
// The state's branches and tags (symbolic targets skipped) as tips.
std::vector<Tip> state_tips(const nostr::events::RepositoryState& state);
boost::asio::awaitable<platform::Result<void>> promote_state(std::filesystem::path view,
                                                             const nostr::events::RepositoryState& state);
boost::asio::awaitable<platform::Result<void>> promote_accepted(std::filesystem::path view, Tip tip);

// Blocking, under the lease: fetches the tips' history into the family
// unless it is already complete there, then records each tip under
// refs/quorl/retained/ and refs/quorl/bases/.
platform::Result<void> promote_resolved(const View& view, const std::vector<Tip>& tips);

// True when the family holds the whole history of the oids beyond what its
// retained refs already keep. Blocking.
platform::Result<bool> complete_in_family(const std::filesystem::path& family, const std::vector<std::string>& oids);

// After git accepted a staged push (lease held): drops owed tips whose
// object never arrived, promotes the rest, and keeps owed whatever failed.
// Returns how many tips stay owed.
platform::Result<std::size_t> settle_resolved(const View& view);

enum class Compaction {
  Complete,  // not staged, or the record was removed
  Retained,  // the view still holds objects of its own and stays registered
};

// Lease held by the caller.
platform::Result<Compaction> compact(const std::filesystem::path& view);

}  // namespace vesk::git::staging
