#pragma once
// Every git this server runs starts from here: in a process group of its
// own, so that whatever ends it (its own end, the server, the OOM killer)
// ends what it started too (an index-pack, a pack-objects, a remote helper)
// before its exit is reported (platform/process), and nothing of it runs
// on unseen while what it held is cleaned up.
#include <string>
#include <utility>
#include <vector>

#include "platform/process/command.hpp"

namespace vesk::git {

inline platform::process::Command git_command(std::vector<std::string> args) {
  platform::process::Command cmd("git", std::move(args));
  cmd.new_process_group = true;
  return cmd;
}

}  // namespace vesk::git
