#pragma once
// Small pure helpers of the purgatory fetch: the domain of a clone URL, the
// object ids of an ls-remote listing, and reporting a failing remote to the
// git naughty list.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/outbound/naughty_list.hpp"

namespace vesk::purgatory::sync::functions {

// The host of an http(s) URL as written (case kept): taken from the
// authority, after any user part and before the port; an IPv6 literal stays
// whole with its brackets. Nothing for other schemes or an empty host.
std::optional<std::string> extract_domain(std::string_view url);

// Of the URLs, those that have a domain, in their order.
std::vector<std::string> urls_with_domain(const std::vector<std::string>& urls);
// Of the URLs, those whose domain is `domain` (byte for byte).
std::set<std::string> urls_on_domain(const std::set<std::string>& urls, std::string_view domain);

// The first token of every line that is exactly 40 hex digits (either case).
std::set<std::string> parse_advertised_oids(std::string_view listing);

// Puts the URL's domain on the naughty list when the error text names a
// lasting failure; `operation` is "ls-remote" or "fetch".
void record_remote_failure(vesk::sync::NaughtyList& naughty, std::string_view url, std::string_view error,
                           std::string_view operation);

}  // namespace vesk::purgatory::sync::functions
