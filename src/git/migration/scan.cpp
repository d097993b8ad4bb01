#include "src/git/migration/scan.hpp"
#include "src/git/migration/fs_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/git/storage/run_git.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

namespace {

bool is_directory_entry(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_directory(e.symlink_status(ec));
}

}  // namespace

bool is_npub_owner(std::string_view name) {
  return name.size() >= 5 && name.starts_with("npub1") && platform::nostr::decode_npub(name).has_value();
}

bool is_hex_owner(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Result<bool> validate_storage_version(const fs::path& root) {
  auto path = storage::LocalGitStorage(root).storage_version_path();
  auto text = read_file_bytes(path);
  if (!text) return false;
  auto trimmed = storage::trimmed(*text);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return platform::fail("parse storage version in " + path.string(), platform::ErrorKind::InvalidInput);
  if (value == 0) return false;
  if (value == kSupportedStorageVersion) return true;
  return platform::fail(
      fmt::format("Git storage version {} is newer than supported version {}", value, kSupportedStorageVersion),
      platform::ErrorKind::Unsupported);
}

Result<void> scan_repo_directory(const fs::path& root, const fs::path& owner_dir, std::vector<Candidate>& candidates,
                                 std::vector<fs::path>* not_repositories) {
  std::error_code ec;
  fs::directory_iterator it(owner_dir, ec);
  if (ec) return io_error(ec, "list " + owner_dir.string());
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (is_directory_entry(*it)) entries.push_back(it->path());
  if (ec) return io_error(ec, "list " + owner_dir.string());
  std::sort(entries.begin(), entries.end());
  storage::LocalGitStorage storage(root);
  for (const auto& path : entries) {
    auto name = path.filename().string();
    if (platform::process::lossy_utf8(name) != name || !name.ends_with(".git")) continue;
    auto identifier = name.substr(0, name.size() - 4);
    if (!validate_repository_identifier(identifier))
      return platform::fail("unsafe repository identifier in migration path " + path.string(),
                            platform::ErrorKind::InvalidInput);
    if (!is_git_repository_folder(path)) {
      if (not_repositories) not_repositories->push_back(path);
      continue;
    }
    VESK_TRY(auto format, storage::ObjectFormat::detect(path));
    VESK_TRY(auto key, storage::FamilyKey::make(format, identifier));
    if (storage.is_thin_view(key, path)) continue;
    if (fs::exists(fs::symlink_status(path / "objects" / "info" / "alternates", ec)))
      return platform::fail(
          fmt::format("legacy repository {} uses an unknown alternate; refusing lossy migration", path.string()),
          platform::ErrorKind::Unsupported);
    auto relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return platform::fail("repository path escaped Git data root");
    candidates.push_back(Candidate{path, relative, key, backup_root(root) / relative,
                                   journal_path_for(root, relative), false});
  }
  return {};
}

Result<std::vector<Candidate>> scan_active_legacy_views(const fs::path& root, std::vector<fs::path>* not_repositories) {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return io_error(ec, "list " + root.string());
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (is_directory_entry(*it)) dirs.push_back(it->path());
  if (ec) return io_error(ec, "list " + root.string());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto name = platform::process::lossy_utf8(dir.filename().string());
    if (name == "prs") {
      fs::directory_iterator pit(dir, ec);
      if (ec) return io_error(ec, "list " + dir.string());
      std::vector<fs::path> owners;
      for (; pit != fs::directory_iterator(); pit.increment(ec))
        if (is_directory_entry(*pit) && is_hex_owner(pit->path().filename().string())) owners.push_back(pit->path());
      if (ec) return io_error(ec, "list " + dir.string());
      std::sort(owners.begin(), owners.end());
      for (const auto& owner : owners) VESK_TRY_VOID(scan_repo_directory(root, owner, out, not_repositories));
    } else if (is_npub_owner(name)) {
      VESK_TRY_VOID(scan_repo_directory(root, dir, out, not_repositories));
    }
  }
  return out;
}

}  // namespace vesk::git::migration
