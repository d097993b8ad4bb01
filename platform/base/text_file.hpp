#pragma once
// The whole text of a small file (a /proc or /sys entry, a control group's
// figure), or nothing when it cannot be opened or read.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace platform
