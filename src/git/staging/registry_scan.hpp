#pragma once
// Reading the registry as a whole, for start-up: the record files and the
// view paths they name. Blocking.
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/staging/record.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::staging {

// Every "*.json" file of the registry directory, sorted; none when the
// directory is missing.
platform::Result<std::vector<std::filesystem::path>> list_registry(const storage::LocalGitStorage& storage);
platform::Result<Record> read_registry_file(const std::filesystem::path& file);
// A record's "view" as a relative path of plain names only (no root, "." or
// ".."), else `message`.
platform::Result<std::filesystem::path> plain_view_path(std::string_view view, std::string_view message);

}  // namespace vesk::git::staging
