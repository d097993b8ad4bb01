#pragma once
// Whether a commit (or any object) has its whole history here: the object
// and everything it reaches, in the repository's own objects and those it
// borrows through objects/info/alternates. Nothing names a commit in a ref
// or promotes the event that declares it on less: an object being present
// says nothing of its tree and blobs when a transfer that wrote them one by
// one was cut short.
//
// The walk is git's own connectivity check: it stops at what the
// repository's refs (and those of the family it borrows from) reach, but
// only in a family that vouches for its refs with the file below. Every
// road of this server writes a ref only onto a whole history, so a family
// it created vouches from the start; one an earlier version wrote into (it
// may have met a fetch cut short) vouches only once the storage check found
// its history whole. Elsewhere no ref is trusted and the walk goes to the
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

// False also when git cannot run, or when refs are trusted and one names a
// missing object (git cannot then tell what is reachable).
bool history_complete(const std::filesystem::path& repo, std::span<const std::string> oids);
bool history_complete(const std::filesystem::path& repo, std::string_view oid);
// A commit (not another kind of object) with its whole history.
bool commit_history_complete(const std::filesystem::path& repo, std::string_view oid);

// The file by which a family (or any repository) vouches that every ref in
// it and in its views names a whole history. Written into a family as it is
// created and by the storage check that found its history whole; removed by
// that check when it did not, and where refs come in that nothing checked
// (the storage migration, an archived repository restored with a history
// that is not whole).
inline constexpr std::string_view kHistoryCheckedFile = "history-checked";
// Writes (`whole`) or removes the file in `repo`.
platform::Result<void> mark_history_checked(const std::filesystem::path& repo, bool whole);
// True when `repo` carries the file or, for a repository that borrows
// objects (a thin view), every repository it borrows from does.
bool history_checked(const std::filesystem::path& repo);

}  // namespace vesk::git
