#pragma once
// Ref locks through one prepared `git update-ref --stdin -z` transaction: the
// refs are verified to hold their expected values and stay locked by git
// until the value goes away, which closes git's input without "commit" so
// that git aborts the transaction and drops the locks. Blocking: build and
// release it on the blocking pool; dropping it anywhere ends the
// transaction at once and reaps git on the blocking pool.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/unique_fd.hpp"

namespace vesk::git::receive_pack_plan {

// (ref name, expected object id); the zero id asks that the ref be absent.
using ExpectedRef = std::pair<std::string, std::string>;

class RefLocks {
 public:
  // Fails with "ref absence verification failed" when git does not answer
  // "start: ok" and "prepare: ok", or with the I/O error of a failed write.
  static platform::Result<RefLocks> prepare(const std::filesystem::path& repo, const std::vector<ExpectedRef>& refs);

  // The transaction's bytes: NUL-terminated items, from "start" to "prepare".
  static std::string transaction(const std::vector<ExpectedRef>& refs);

  RefLocks(RefLocks&& o) noexcept;
  RefLocks& operator=(RefLocks&& o) noexcept;
  RefLocks(const RefLocks&) = delete;
  RefLocks& operator=(const RefLocks&) = delete;
  ~RefLocks();

  // Blocking: aborts the transaction and reaps git, so that the locks are
  // gone when it returns.
  void release();

 private:
  RefLocks() = default;
  void drop();
  pid_t pid_ = -1;
  platform::process::UniqueFd stdin_;
  platform::process::UniqueFd stdout_;
};

}  // namespace vesk::git::receive_pack_plan
