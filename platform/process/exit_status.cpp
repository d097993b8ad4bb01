/*
 * Turns the two forms in which the kernel reports a child's end into one value and puts it into
 * words.
 */
#include "platform/process/exit_status.hpp"

#include <string.h>
#include <signal.h>
#include <sys/wait.h>

namespace platform::process {

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) {
    // Null for a number that names no signal; the text then has the number alone.
    const char* name = sigdescr_np(*signal);
    return "killed by signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "unknown status";
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

ExitStatus ExitStatus::from_wait_info(int code, int status) {
  ExitStatus s;
  // A stop or continue report sets neither field, which describe calls "unknown status".
  if (code == CLD_EXITED) s.code = status;
  else if (code == CLD_KILLED || code == CLD_DUMPED) s.signal = status;
  return s;
}

}  // namespace platform::process
