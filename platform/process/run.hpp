#pragma once
// Run a child to its end on the calling thread and capture what it printed.
// For the blocking pool only: the call waits until the child has exited.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"

namespace platform::process {

struct Output {
  ExitStatus status;
  std::string stdout_data;  // raw bytes; empty unless stdout_mode is Pipe
  std::string stderr_data;  // raw bytes; empty unless stderr_mode is Pipe
};

// Starts `cmd`, feeds `input` to its standard input when given (standard
// input becomes a pipe for it), reads standard output and error concurrently
// so neither pipe can fill up and stall the child, and waits for the exit.
// The error is a start failure (see spawn) or a failure to read or wait; the
// child's own failure is a successful result with a non-zero status. A
// child in a group of its own ends as a whole, as Child::wait has it.
Result<Output> run_capture(const Command& cmd, std::optional<std::string_view> input = std::nullopt);

// Decodes bytes as UTF-8, every invalid sequence becoming U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace platform::process
