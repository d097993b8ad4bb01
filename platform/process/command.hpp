#pragma once
// What to run: a program and its argument vector (never a shell command
// line), where, with which environment changes, and how each standard stream
// is connected.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

enum class Stdio {
  Null,     // /dev/null: reads see end of file at once, writes vanish
  Pipe,     // a pipe to this process
  Inherit,  // this process's own stream
};

struct Command {
  // A name without "/" is looked up on this process's search path (PATH).
  std::string program;
  // Arguments after the program name, each passed as exactly one argument.
  std::vector<std::string> args;
  // Working directory of the child; unset keeps this process's own.
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the child's environment, applied after the
  // secrets are scrubbed. A secret name set here explicitly is kept.
  std::vector<std::pair<std::string, std::string>> env_set;
  // Further variables to remove from the child's environment.
  std::vector<std::string> env_remove;
  // Standard input is closed (Null) unless the caller feeds it.
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Puts the child into a new process group of its own (its pid is the group
  // id), so that a signal can reach everything it starts, and what it
  // started ends with it (Child::wait).
  bool new_process_group = false;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> argv = {})
      : program(std::move(prog)), args(std::move(argv)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& dir(std::filesystem::path p) {
    cwd = std::move(p);
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_set.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

}  // namespace platform::process
