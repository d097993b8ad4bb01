#pragma once
// Starting a child: a vfork-like clone and exec with an argument vector (no
// shell), a scrubbed environment, default signal handling, and no
// descriptor of this process but the requested pipes (every descriptor from
// 3 up is closed in the child). Every child gets SIGKILL when this process
// dies, however it dies (its parent-death signal, set before the exec), so
// no child outlives the program; a child started on a runtime thread ends
// at the latest when that runtime stops running. Child, run_capture and
// everything else build on this.
#include <sys/types.h>

#include "platform/base/error.hpp"
#include "platform/process/command.hpp"
#include "platform/process/unique_fd.hpp"

namespace platform::process {

struct SpawnedChild {
  pid_t pid = -1;
  // A pidfd for the child (signals and exit notification that cannot reach a
  // recycled pid); invalid only on kernels without pidfd_open.
  UniqueFd pidfd;
  // Our ends of the pipes, for the streams whose mode is Pipe; close-on-exec.
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  bool own_process_group = false;
};

// Starts the child. A start failure (program not found, working directory
// missing, no permission) is an error whose message is the system error's
// text, with kind NotFound, PermissionDenied or Io. The caller must reap the
// returned child (Child and run_capture do).
Result<SpawnedChild> spawn(const Command& cmd);

// Makes writes to a pipe whose reader went away fail with EPIPE instead of
// killing this process. Leaves a handler the program installed alone.
void ignore_sigpipe();

// The system error's text for an errno value.
std::string system_error_text(int err);

}  // namespace platform::process
