#pragma once
// How a child ended: an exit code or the signal that killed it.
#include <optional>
#include <string>

namespace platform::process {

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal killed it

  bool success() const { return code && *code == 0; }
  // "exit status 1", "killed by signal 9 (Killed)"
  std::string describe() const;

  // From a wait status as waitpid reports it.
  static ExitStatus from_wait_status(int status);
  // From the si_code and si_status of a waitid report.
  static ExitStatus from_wait_info(int code, int status);
};

}  // namespace platform::process
