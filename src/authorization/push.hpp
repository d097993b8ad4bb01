#pragma once
// Whether a push may move a repository's refs: pull-request refs under
// "refs/nostr/" against their signed events, branches and tags against a
// state event held in purgatory, published by a confirmed maintainer and
// newer than every other state (stored or held) of those maintainers.
// Refusals are results with a reason; only a failed database read is an
// error.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/nostr/events/state.hpp"
#include "src/purgatory/helpers.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::git::authorization {

using purgatory::helpers::CurrentRefs;
using purgatory::helpers::RefUpdate;

struct AuthorizationResult {
  bool authorized = false;
  std::string reason;
  std::vector<std::string> maintainers;                  // confirmed keys (hex)
  std::vector<platform::nostr::Event> purgatory_events;  // held events that authorised the push
  std::optional<nostr::events::RepositoryState> state;   // the state that authorised it
  std::vector<std::string> pending;                      // refs whose event is not accepted yet

  static AuthorizationResult denied(std::string reason);
};

// "<old> <new> <ref>" with capabilities after a NUL removed; nothing when
// the line does not have that shape.
std::optional<RefUpdate> parse_ref_line(std::string_view line);
// The command pkt-lines of a receive-pack request body up to the first flush.
std::vector<RefUpdate> parse_pushed_refs(std::string_view body);

// Checks every update against the state; the first failure's reason.
std::expected<void, std::string> validate_push_refs(const std::vector<RefUpdate>& updates,
                                                    const nostr::events::RepositoryState& state);

// The decision for the updates outside "refs/nostr/", from gathered data:
// maintainers of the selected coordinate, the view's current refs and the
// states purgatory holds. The latest matching held state authorises only
// when no stored or held state of the maintainers is newer. Extends the held
// announcement's expiry when a held state authorises the push, and checks
// the updates against that state (validate_push_refs).
AuthorizationResult authorize_state_updates(std::string_view owner_hex, std::string_view identifier,
                                            const RepositoryData& data, const CurrentRefs& current,
                                            const std::vector<RefUpdate>& updates, purgatory::Purgatory& purgatory);

// Reads the repository data (with purgatory) and the view's refs, then
// decides as authorize_state_updates does.
boost::asio::awaitable<std::expected<AuthorizationResult, std::string>> get_state_authorization_for_selected_repo(
    std::string owner_hex, std::string identifier, std::filesystem::path view, std::vector<RefUpdate> updates,
    corvex::Corvex& db, purgatory::Purgatory& purgatory);

}  // namespace vesk::git::authorization
