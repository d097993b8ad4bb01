#pragma once
// Ending processes that this program finds rather than holds: those an
// earlier run of it left running (by their run mark, run_marker.hpp) and the
// members of a child's process group that outlived the child. Only processes
// of this user are looked at, and each is held by a pidfd from before it is
// looked at until it is signalled: a pid recycled meanwhile is never hit.
// Blocking: call from the blocking pool.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::process {

// Sends SIGKILL to every process whose run mark names `scope` and another run
// than this process's own, and to what they started meanwhile, and waits
// until each has ended, at most `within`. How many it ended; an error (kind
// Busy) names those still running then.
Result<std::size_t> end_marked_processes(std::string_view scope, std::chrono::milliseconds within);

// The same for the processes in the process group `pgid`, a group whose
// leader this process started (a group id below 2 ends nothing).
Result<std::size_t> end_process_group(int pgid, std::chrono::milliseconds within);

}  // namespace platform::process
