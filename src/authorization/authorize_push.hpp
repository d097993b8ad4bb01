#pragma once
// The decision the receive-pack handler asks for before git sees a push:
// every pull-request ref under "refs/nostr/" against its signed event (or a
// placeholder when the event has not arrived yet), every branch and tag
// against a held state event of a confirmed maintainer. Also the rewrite of
// commands the view already satisfies into no-ops.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvex/corvex.hpp"
#include "src/authorization/push.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::git::authorization {

// Authorises the push carried by `body` (the normalized receive-pack request
// body; it must stay alive until the awaitable completes) into the view of
// (owner, identifier). `owner_hex` is the owner's key in 64 lower-case hex
// digits. Pull-request refs whose event is neither stored nor held become
// placeholders in purgatory once the whole push is authorised; their names,
// and those of refs resting on held events, are in `pending`.
// A push of only "refs/nostr/" refs needs no state event. Refusals are
// results; the error is a failed database read.
boost::asio::awaitable<std::expected<AuthorizationResult, std::string>> authorize_push(
    std::string owner_hex, std::string identifier, std::filesystem::path view, std::string_view body,
    corvex::Corvex& db, purgatory::Purgatory& purgatory);

// The body with every command outside "refs/nostr/" whose ref already
// points at its new id in the view rewritten to name that id as its old id,
// so git sees a no-op rather than a stale old value. Unchanged when nothing
// applies; push-certificate lines are passed over.
std::string normalize_applied_ref_updates(std::string_view body, const CurrentRefs& current);

}  // namespace vesk::git::authorization
