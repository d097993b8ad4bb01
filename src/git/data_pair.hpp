#pragma once
// The two data directories of one server belong together: the relay data
// directory's events describe the repositories of its git data directory and
// of no other. A server marks them as a pair when it starts (one random mark,
// written to .quorl/data-pair in the git data directory and to data-pair in
// the relay data directory, each once), so that a command given the
// directories of two servers, or a store inside another, is refused before
// it touches either. The marks travel with the directories: a pair moved or
// restored from a copy is the same pair.
#include <filesystem>
#include <optional>

#include "platform/base/error.hpp"

namespace vesk::git {

std::filesystem::path git_pair_mark(const std::filesystem::path& git_root);
std::filesystem::path relay_pair_mark(const std::filesystem::path& relay_root);

enum class DataUse {
  // `serve`: a pair no server has marked (a fresh install, or one an earlier
  // version made) is taken and marked, and so is a relay directory with no
  // event store yet beside a marked git data directory (starting over from
  // peers).
  Serve,
  // A command on a server's data: only a pair a server has marked.
  Command,
};

// Refuses a path that names the wrong kind of directory: a relay data path
// that lies inside another data directory (the sub-stores holding/,
// tombstones/, replaceable-history/) or holds a git data directory, a git
// data path that holds a relay store or lies inside a data directory, and
// the two paths naming one directory; for `serve` also one path below the
// other before either holds a store. Without a relay path (the in-memory
// store, integrity-check) only the git data path is judged. Creates
// nothing. Blocking.
platform::Result<void> check_data_layout(const std::optional<std::filesystem::path>& relay_root,
                                         const std::filesystem::path& git_root, DataUse use);

// Refuses two directories whose marks do not make them one server's pair
// for `use`, in one line naming both paths. Creates nothing. Blocking.
platform::Result<void> check_data_pair(const std::filesystem::path& relay_root, const std::filesystem::path& git_root,
                                       DataUse use);

// For `serve`, holding the locks of both directories: checks the pair again
// and writes the marks it lacks. Blocking.
platform::Result<void> mark_data_pair(const std::filesystem::path& relay_root, const std::filesystem::path& git_root);

}  // namespace vesk::git
