#pragma once
// The environment a child gets: this process's own, minus every secret.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/command.hpp"

namespace platform::process {

// True for variables that hold or point at secrets and must never reach a
// child: the relay owner's key, systemd's credentials directory, and any
// name the program registered with add_secret_variable.
bool is_secret_variable(std::string_view name);

// Registers a further variable name to scrub from every child (for example
// an option whose value is a secret). Thread-safe.
void add_secret_variable(std::string name);

// "NAME=value" entries for the child of `cmd`: this process's environment
// with secrets and `cmd.env_remove` dropped, then `cmd.env_set` applied, then
// the run's mark (run_marker.hpp) in place of any inherited one.
std::vector<std::string> child_environment(const Command& cmd);

}  // namespace platform::process
