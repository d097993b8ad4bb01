#pragma once
// Pull-request refs "refs/nostr/<event id>" against the signed pull-request
// events (kinds 1618 and 1619) they name, stored or held in purgatory. An id
// that names no event may be pushed before its event arrives; the caller
// then records a placeholder.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::git::authorization {

// The contributor ("/prs/") repository a push goes to.
struct PrsScope {
  platform::nostr::PublicKey submitter;
  std::string identifier;
  // Whether a clone URL is this relay's /prs/ endpoint of the submitter's
  // npub and the identifier; supplied by the contributor endpoint, which
  // knows the service address. Unset: no URL names it.
  std::function<bool(std::string_view url)> names_endpoint;
};

// The outcome for one pushed pull-request ref.
struct NostrRefPreValidation {
  struct KnownEvent {
    platform::nostr::Event event;
    bool accepted;  // stored in the database (not only held in purgatory)
  };
  struct ExistingPlaceholder {};
  struct Unknown {};
  struct Refused {
    std::string reason;
  };
  std::variant<KnownEvent, ExistingPlaceholder, Unknown, Refused> outcome;
};

// Nothing when the event fits the pushed commit (and, with a scope, the
// contributor repository); otherwise the reason.
std::optional<std::string> describe_known_event_mismatch(const platform::nostr::Event& event,
                                                         std::string_view pushed_commit, const PrsScope* scope);

// Checks one update (ref name, new id): database first (a failed lookup
// counts as not found), then purgatory. `scope` must outlive the awaitable.
boost::asio::awaitable<NostrRefPreValidation> pre_validate_refs_nostr_push(std::string ref_name, std::string new_oid,
                                                                          corvex::Corvex& db,
                                                                          const purgatory::Purgatory& purgatory,
                                                                          const PrsScope* scope);

}  // namespace vesk::git::authorization
