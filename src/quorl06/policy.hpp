#pragma once
// Which pull-request events (kinds 1618 and 1619) name this relay's "/prs/"
// endpoint, and for which repository identifiers. Pure: no state, no I/O,
// no failure; a malformed tag or URL only drops that candidate.
//
// The identifiers returned here are percent-decoded but not validated:
// paths are built from them only through paths::prs_repo_path, which
// refuses an unsafe identifier.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/config/config.hpp"

namespace vesk::quorl06::policy {

// The identifier of every "a" tag "30617:<64 hex>:<identifier>" in tag
// order, duplicates kept; the identifier is everything after the second ':'.
std::vector<std::string> collect_a_tag_d_values(const platform::nostr::Tags& tags);

// The identifier when `url` is http(s)://<service host><base path>/prs/
// <author's npub>/<identifier>.git (scheme and host in any case, trailing
// '/' ignored, no query or fragment); nothing otherwise. `service_address`
// is Config::service_address (a scheme in front is accepted).
std::optional<std::string> clone_url_prs_identifier_for_relay(std::string_view url, std::string_view service_address,
                                                              const platform::nostr::PublicKey& author);

// A pull request with a "clone" URL of this relay's endpoint whose
// identifier one of its "a" tags names.
bool event_names_relays_prs_endpoint(const platform::nostr::Event& event, std::string_view service_address);

// The endpoint is enabled and event_names_relays_prs_endpoint holds for
// Config::service_address.
bool event_qualifies_for_pr_relaxation(const platform::nostr::Event& event, const config::Config& config);

// Every identifier that both a clone URL of this relay's endpoint and an
// "a" tag name; sorted bytewise, without duplicates.
std::vector<std::string> prs_identifiers_named_by_event_clone_tags(const platform::nostr::Event& event,
                                                                   std::string_view service_address);

}  // namespace vesk::quorl06::policy
