#pragma once
// The object directories a repository borrows from, as its
// objects/info/alternates names them. Blocking file work.
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::git::storage {

// One entry per line as written (blank lines and `#` comments skipped, as
// git skips them, and a trailing CR dropped), in file order; none when the
// repository has no such file. At most the first 64 KiB is read, so a stray
// large file is not read whole.
std::vector<std::string> alternates_of(const std::filesystem::path& repo);

}  // namespace vesk::git::storage
