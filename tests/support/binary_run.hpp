#pragma once
// Runs the built program as a child process and captures what it printed.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/run.hpp"

namespace vesk::testing {

struct BinaryRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out, err;
};

// `env` is set on top of this process's environment (secrets scrubbed).
inline BinaryRun run_binary(const std::filesystem::path& cwd, std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::process::Command cmd(VESK_BINARY_PATH, std::move(args));
  cmd.cwd = cwd;
  cmd.env_set = std::move(env);
  auto r = platform::process::run_capture(cmd);
  if (!r) return {-1, "", r.error().display()};
  return {r->status.code ? *r->status.code : -1, r->stdout_data, r->stderr_data};
}

}  // namespace vesk::testing
