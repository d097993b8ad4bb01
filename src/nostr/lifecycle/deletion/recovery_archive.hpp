#pragma once
// Reading a repository archive back: which of several archives of one
// repository to restore, the staging directory it is unpacked into, and the
// unpacking itself, which writes nothing outside that directory.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::nostr::lifecycle::deletion {

// The distinct archive paths, newest first: by the seconds in the name
// ("<id>-<secs>.tar.gz"; a name without them counts as oldest), then by the
// name itself.
std::vector<std::string> order_archives_newest_first(std::vector<std::string> paths);

// A directory removed (recursively, failures ignored) when the guard goes.
class StagingDirectory {
 public:
  StagingDirectory() = default;
  explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDirectory(StagingDirectory&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingDirectory& operator=(StagingDirectory&& o) noexcept;
  ~StagingDirectory() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  // Blocking.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

// Unpacks the gzip-compressed tar archive `archive` into the directory
// `into`, keeping only the entries of the top directory `top`. Only
// directories and regular files are written (without execute or special
// permission bits); an entry with an absolute name, a ".." component, a
// symbolic or hard link, or any other type fails the whole unpacking.
// Blocking.
platform::Result<void> extract_repository_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& into, std::string_view top);

}  // namespace vesk::nostr::lifecycle::deletion
