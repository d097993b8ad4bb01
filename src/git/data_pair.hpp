#pragma once
// The two data directories of one server belong together: the relay data
// directory's events describe the repositories of its git data directory and
// of no other. A server marks them as a pair when it starts (one random mark,
// written to .quorl/data-pair in the git data directory and to data-pair in
// the relay data directory, each once), so that a command given the
// directories of two servers, or a store inside another, is refused before
// it touches either. The marks travel with the directories: a pair moved or
// restored from a copy is the same pair.
//
// A pair that has neither mark yet is marked in three steps: the mark goes
// to data-pair.pending in the relay data directory, then to the git data
// directory, and the pending file is renamed to data-pair. A start cut off
// after the git mark leaves beside it a pending file with the same random
// mark, which only this pair's own marking could have written: the next
// start takes the pair and finishes the rename. An earlier version marked
// without the pending file (the git mark, then the relay mark); one of its
// starts cut off between the two left a git mark beside an unmarked relay
// store. That state is told from a relay directory restored without its
// mark by the deletion-request watermark: a start on a relay data directory
// writes it once its start-up looks went through, long after the marks, so
// a marked git data directory without it is one that no start has got past
// its marking on, and the next start finishes that marking.
#include <filesystem>
#include <optional>

#include "platform/base/error.hpp"

namespace vesk::git {

std::filesystem::path git_pair_mark(const std::filesystem::path& git_root);
std::filesystem::path relay_pair_mark(const std::filesystem::path& relay_root);
std::filesystem::path pending_relay_pair_mark(const std::filesystem::path& relay_root);
// The watermark of the deletion requests applied again at start
// (nostr/lifecycle/deletion/restart_looks.cpp), in the git data directory.
std::filesystem::path deletion_requests_watermark(const std::filesystem::path& git_root);

enum class DataUse {
  // `serve`: a pair no server has marked (a fresh install, or one an earlier
  // version made) is taken and marked, and so is a relay directory with no
  // event store yet beside a marked git data directory (starting over from
  // peers).
  Serve,
  // A command on a server's data: only a pair a server has marked, or one
  // whose first marking was cut off after the git mark (taken as marked,
  // and left for the next `serve` to finish).
  Command,
};

// Refuses a path that names the wrong kind of directory or lies where a
// store keeps its own data: a relay data path inside a relay data
// directory's stores and files (holding/, tombstones/,
// replaceable-history/, data.mdb...) or inside a git data directory's own
// folders (.quorl, .archive and the other dot folders, prs/, owner
// folders), a relay data path that holds a git data directory, a git data
// path in the same places or holding a relay store, a path with no store of
// its own that holds a store of its kind (its parent given by mistake), and
// the two paths naming one directory. The pair's own paths count as the
// stores they name, made yet or not. Otherwise one may lie inside the
// other (the relay data in S and the git data in S/git, or the other way
// round). A git data directory whose views name their objects under another
// git data path (it was moved or copied) is refused too, naming that path.
// Without a relay path (the in-memory store, integrity-check) only the git
// data path is judged. Creates nothing. Blocking.
platform::Result<void> check_data_layout(const std::optional<std::filesystem::path>& relay_root,
                                         const std::filesystem::path& git_root);

// Refuses two directories whose marks do not make them one server's pair
// for `use`, in one line that names the mark missing, differing or damaged
// and what to do. Creates nothing. Blocking.
platform::Result<void> check_data_pair(const std::filesystem::path& relay_root, const std::filesystem::path& git_root,
                                       DataUse use);

// For `serve`, holding the locks of both directories: checks the pair again
// and writes the marks it lacks. Blocking.
platform::Result<void> mark_data_pair(const std::filesystem::path& relay_root, const std::filesystem::path& git_root);

}  // namespace vesk::git
