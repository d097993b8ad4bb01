#pragma once
// Reading owners and identifiers out of repository paths below the git data
// root and out of pull-request events. An announced repository lives at
// <root>/<owner npub>/<identifier>.git, a contributor repository at
// <root>/prs/<submitter hex>/<identifier>.git; paths are compared by whole
// components.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::git::sync {

// The components of `path` below `root` (after lexical normalisation, empty
// components dropped); nothing when `path` does not lie below `root`.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& path,
                                                         const std::filesystem::path& root);
// Equal component by component ("a/b/" equals "a//b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` lies below `root` (or is it), by whole components.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& root);

// The owner directory of an announced repository: the first component
// below the root; none for the "prs" tree, for paths outside the root and
// for names that are not UTF-8.
std::optional<std::string> extract_owner_from_repo_path(const std::filesystem::path& repo_path,
                                                        const std::filesystem::path& git_root);
// The repository name without ".git" for <owner>/<name>.git or
// prs/<submitter>/<name>.git below the root; none for any other shape.
std::optional<std::string> extract_identifier_from_repo_path(const std::filesystem::path& repo_path,
                                                             const std::filesystem::path& git_root);

// The ':'-separated parts of a coordinate, as views into `text`.
std::vector<std::string_view> coordinate_parts(std::string_view text);
// The identifiers of every "30617:" coordinate the tags name (the part after
// the second ':', up to the next), first occurrence first; "unknown" when
// there is none, so that log lines always name something.
std::vector<std::string> pr_repository_names(const platform::nostr::Tags& tags);

// The identifier of the first "a" tag naming a "30617:" coordinate with at
// least three parts (up to its next ":").
std::optional<std::string> extract_identifier_from_pr_event(const platform::nostr::Tags& tags);
// The owner part of every "30617:" coordinate the events name, as written.
std::set<std::string> extract_tagged_owners_from_pr_events(const std::vector<platform::nostr::Event>& events);

// Text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace vesk::git::sync
