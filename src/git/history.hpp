#pragma once
// Whether a commit (or any object) has its whole history here: the object
// and everything it reaches, in the repository's own objects and those it
// borrows through objects/info/alternates. Nothing names a commit in a ref
// or promotes the event that declares it on less: an object being present
// says nothing of its tree and blobs when a transfer that wrote them one by
// one was cut short.
//
// The walk is git's own connectivity check: it stops at what the
// repository's refs (and those of the family it borrows from) reach, since
// every ref is written only once its history is complete. A family found
// with an incomplete history (an install that met an earlier fault) is
// marked by the storage check until it is repaired; while a repository or
// its family carries the mark, no ref is trusted and the walk goes to the
// roots.
//
// Blocking: call from the blocking pool. Ids must be object ids (40 or 64
// hex digits); anything else is never complete and never reaches git.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::git {

// False also when git cannot run, or when a ref of the repository names a
// missing object (git cannot then tell what is reachable).
bool history_complete(const std::filesystem::path& repo, std::span<const std::string> oids);
bool history_complete(const std::filesystem::path& repo, std::string_view oid);
// A commit (not another kind of object) with its whole history.
bool commit_history_complete(const std::filesystem::path& repo, std::string_view oid);

// The mark of a family (or any repository) whose history is incomplete.
inline constexpr std::string_view kIncompleteHistoryMark = "incomplete-history";
// Sets or clears the mark in `repo`.
platform::Result<void> mark_history_incomplete(const std::filesystem::path& repo, bool incomplete);
// True when `repo` or a repository it borrows objects from carries the mark.
bool history_marked_incomplete(const std::filesystem::path& repo);

}  // namespace vesk::git
