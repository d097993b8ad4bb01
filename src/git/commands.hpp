#pragma once
// The small wrappers through which the server reads and changes refs and HEAD
// of the repositories it serves. Each runs one `git` command in the
// repository directory (blocking: call them from the blocking pool), with
// standard input closed, both outputs captured and decoded lossily as UTF-8.
// Failures are plain texts that callers log or embed; the wrappers never log
// their own failures.
//
// Object ids and ref names often come from events. Object ids must be 40 or
// 64 hex digits and ref names full names under "refs/" (see ids.hpp), and
// they follow "--end-of-options" wherever git supports it, so no value can
// turn into a git option or a revision expression.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::git {

template <class T>
using TextResult = std::expected<T, std::string>;

using RefList = std::vector<std::pair<std::string, std::string>>;  // (ref name, object id)

// True when the object is present (false also when git cannot run).
bool oid_exists(const std::filesystem::path& repo, std::string_view oid);
// True only when the object is present and is a commit.
bool commit_exists(const std::filesystem::path& repo, std::string_view oid);
// The object id a ref points at, trimmed; nothing when it does not resolve.
std::optional<std::string> get_ref_commit(const std::filesystem::path& repo, std::string_view ref);
// Creates or moves the ref, without checking its old value.
TextResult<void> update_ref(const std::filesystem::path& repo, std::string_view ref, std::string_view oid);
// Deletes the ref; after a success asks the staging worker to look at the
// repository.
TextResult<void> delete_ref(const std::filesystem::path& repo, std::string_view ref);
// Points HEAD at a branch (the name must start with "refs/heads/"); whether
// the branch exists is not checked.
TextResult<void> set_repository_head(const std::filesystem::path& repo, std::string_view ref);
// Sets HEAD only when the commit is present with its whole history: true
// when set, false when skipped (missing repository, commit or history).
TextResult<bool> try_set_head_if_available(const std::filesystem::path& repo, std::string_view head_ref,
                                           std::string_view commit);
// Every ref with its object id, in git's order; a missing path gives none.
TextResult<RefList> list_refs(const std::filesystem::path& repo);
// Deletes "refs/nostr/<event id>" when it points elsewhere than `expected`
// (byte-wise): true when a mismatched ref was deleted.
TextResult<bool> validate_nostr_ref(const std::filesystem::path& repo, std::string_view event_id,
                                    std::string_view expected_commit);

}  // namespace vesk::git
