#pragma once
// Replaces a file so that a reader sees the old or the new content, never a
// mix, and a finished write survives a power loss: temporary file in the
// same directory (mode 0600), fsync, rename over the target, fsync of the
// directory.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::atomic_file {

platform::Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
inline platform::Result<void> write(const std::filesystem::path& target, std::string_view text) {
  return write(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The name of the temporary file of a write still in progress (here and in
// secret_file): ".tmp" and six letters or digits. One that outlives its
// process is what a crash left.
std::string temporary_name();
bool is_temporary_name(std::string_view file_name);

// fsync of a directory, so that the entries just created, renamed or
// removed in it survive a power loss.
platform::Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace vesk::atomic_file
