#pragma once
// The ways staging code runs git: with input and the whole outcome
// (spawn_git), or for success alone (run, run_writing_objects). Blocking.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/run.hpp"

namespace vesk::git::staging {

enum class StdoutMode { Capture, Discard };

// Starts git in `cwd` with `args`, writes `input` to its standard input
// (closed afterwards) while both outputs are read, and waits for it. The
// result holds the exit status whatever it is; only a start or I/O failure
// is an error ("spawn git <subcommand>").
platform::Result<platform::process::Output> spawn_git(const std::filesystem::path& cwd,
                                                      const std::vector<std::string>& args,
                                                      std::string_view input, StdoutMode out);

// spawn_git without input and with output discarded; a non-zero exit gives
// "git <subcommand> failed in <cwd>: <stderr trimmed>".
platform::Result<void> run(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// run for a git that writes objects straight into the repository `cwd` (a
// fetch, a repack): when it does not end well, what it left there goes at
// once (storage::run_writing_objects).
platform::Result<void> run_writing_objects(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace vesk::git::staging
