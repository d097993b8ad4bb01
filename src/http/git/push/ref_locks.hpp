#pragma once
// Ref locks through one prepared `git update-ref --stdin -z` transaction: the
// refs are verified to hold their expected values and stay locked by git
// until the value goes away, which closes git's input without "commit" so
// that git aborts the transaction and drops the locks. git runs in a
// process group of its own, and how it ended is looked at: a git that had
// gone before it was let go of guarded the refs for only part of the time,
// and one that a signal ended may have left its lock files. Blocking:
// build and release it on the blocking pool; dropping it anywhere ends the
// transaction at once and ends git on the blocking pool.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/unique_fd.hpp"

namespace vesk::git::receive_pack_plan {

// (ref name, expected object id); the zero id asks that the ref be absent.
using ExpectedRef = std::pair<std::string, std::string>;

// How long git may take to abort its transaction once its input ended
// (at once, really); it is killed then.
inline constexpr std::chrono::seconds kRefLockEndWithin{5};
// How long git may take to lock and verify the refs (milliseconds, really);
// one that has not answered by then is killed and the verification fails.
inline constexpr std::chrono::seconds kRefLockPrepareWithin{30};

// How the transaction's git ended once let go of.
struct RefLockEnd {
  // It still ran, holding the locks, when it was let go of: the refs were
  // guarded until then (a stopped git too: its lock files kept others out).
  bool held = true;
  // A signal ended it, its own or the one that ended it after the bound:
  // its lock files may be left in the repository.
  bool left_locks = false;
};

// Whether the transaction's git still holds the locks, from any thread and
// without waiting: git writes nothing more once it has prepared, so its
// output turns readable (its end) only once git has gone. A stopped git
// still holds them.
class RefLockWatch {
 public:
  explicit RefLockWatch(platform::process::UniqueFd out) : out_(std::move(out)) {}
  bool held() const;
  int fd() const { return out_.get(); }

 private:
  platform::process::UniqueFd out_;
};

class RefLocks {
 public:
  // Fails with "ref absence verification failed" when git does not answer
  // "start: ok" and "prepare: ok" (kind Io, "ref lock git ended early",
  // when a signal had ended it or it did not answer within
  // kRefLockPrepareWithin), or with the I/O error of a failed write.
  static platform::Result<RefLocks> prepare(const std::filesystem::path& repo, const std::vector<ExpectedRef>& refs);

  // The transaction's bytes: NUL-terminated items, from "start" to "prepare".
  static std::string transaction(const std::vector<ExpectedRef>& refs);

  RefLocks(RefLocks&& o) noexcept;
  RefLocks& operator=(RefLocks&& o) noexcept;
  RefLocks(const RefLocks&) = delete;
  RefLocks& operator=(const RefLocks&) = delete;
  ~RefLocks();

  // Blocking: aborts the transaction and reaps git (killed, with its group,
  // after kRefLockEndWithin), so that git is gone when it returns; how it
  // ended.
  RefLockEnd release();

  // Shares the watch; it outlives these locks.
  std::shared_ptr<const RefLockWatch> watch() const { return watch_; }

 private:
  RefLocks() = default;
  void drop();
  pid_t pid_ = -1;
  platform::process::UniqueFd stdin_;
  // Holds git's output, open until git has gone, so that nothing git still
  // writes can kill it before it has removed its lock files.
  std::shared_ptr<RefLockWatch> watch_;
};

}  // namespace vesk::git::receive_pack_plan
