#pragma once
// The runner the storage layer creates and configures families and views
// with. Blocking: call it from the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::git::storage {

// Runs git with `args` in `cwd` (this process's own directory when unset),
// standard input closed, output discarded. Errors: "<action>: spawn git"
// with the system error as its cause, or "<action> failed: <stderr trimmed>".
platform::Result<void> run_git(const std::optional<std::filesystem::path>& cwd,
                               const std::vector<std::string>& args, std::string_view action);

// Leading and trailing white space removed.
std::string trimmed(std::string_view s);

}  // namespace vesk::git::storage
