#pragma once
// Ending processes that this program finds rather than holds: those an
// earlier run of it left running (by their run mark, run_marker.hpp) and the
// members of a child's process group that outlived the child. Only processes
// of this user are looked at, and each is held by a pidfd from before it is
// looked at until it is signalled: a pid recycled meanwhile is never hit.
// Blocking: call from the blocking pool.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/process/exit_status.hpp"
#include "platform/process/run_marker.hpp"

namespace platform::process {

// Sends SIGKILL to every process whose run mark names `scope` and another run
// than this process's own, and to what they started meanwhile, and waits
// until each has ended, at most `within`. How many it ended; an error (kind
// Busy) names those still running then.
Result<std::size_t> end_marked_processes(std::string_view scope, std::chrono::milliseconds within);

// The same for the processes in the process group `pgid`, a group whose
// leader is a child of this process that has not been reaped yet: only then
// does the id still name that group (a group id below 2 ends nothing).
Result<std::size_t> end_process_group(int pgid, std::chrono::milliseconds within);

// The exit of this process's child `pid`, seen without reaping it: until it
// is reaped, its pid and the id of a group it leads name nothing else.
// Nothing while it runs; with `block`, waits for the exit.
Result<std::optional<ExitStatus>> exit_of_unreaped(int pid, bool block);

// The rest of the process group led by this process's child `pid`, once the
// child has ended and before it is reaped: SIGKILL to every member and, when
// the child did not end well (`status`), a wait until each has gone, at most
// `within` (blocking work then). What a git started (index-pack,
// pack-objects, a remote helper) so ends before anything cleans up after it.
// How many members it waited for.
Result<std::size_t> end_rest_of_group(int pid, const ExitStatus& status, std::chrono::milliseconds within);

// How long the rest of a group may take to end after SIGKILL.
inline constexpr std::chrono::seconds kGroupEndWithin{10};

// Waits for this process's child `pid` to end and, when it leads a group
// of its own, ends the rest of the group (end_rest_of_group; failures
// logged); the child is left to reap. Blocking.
ExitStatus end_whole(int pid, bool own_group);

// end_whole, then reaps the child. Blocking.
ExitStatus reap_whole(int pid, bool own_group);

// How a child that was given time to end on its own ended.
struct EndedWithin {
  ExitStatus status;
  // It ended by itself within the time; otherwise SIGKILL ended it.
  bool on_its_own = false;
};

// Gives this process's child `pid` up to `grace` to end on its own (it was
// told to: its input closed, say), then sends SIGKILL, to its group when it
// leads one; a stopped child ends so too. Then reaps it as reap_whole does.
// Blocking.
EndedWithin reap_within(int pid, bool own_group, std::chrono::milliseconds grace);

// What /proc shows of one process of this user.
struct ProcessFacts {
  std::string comm;
  char state = '?';  // 'Z': ended, not reaped yet
  std::chrono::system_clock::time_point started;  // to a clock tick, on the boot time's second
  std::optional<RunMarker> mark;  // its run mark, when it carries one
};

// The facts of `pid`; nothing when no process of this user has that pid.
std::optional<ProcessFacts> process_facts(int pid);

}  // namespace platform::process
