#include "src/git/migration/objects.hpp"
#include "src/git/git_command.hpp"
#include "src/git/migration/fs_helpers.hpp"

#include <openssl/evp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/migration/candidate.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/storage/run_git.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
namespace pp = platform::process;
using platform::Error;
using platform::Result;

namespace {

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::vector<std::string> normal_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal()) {
    auto s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool strictly_inside(const fs::path& path, const fs::path& root) {
  auto p = normal_components(path);
  auto r = normal_components(root);
  if (p.size() <= r.size()) return false;
  if (std::find(p.begin(), p.end(), "..") != p.end()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

Result<void> run_git(const std::optional<fs::path>& cwd, const std::vector<std::string>& args, std::string_view context) {
  pp::Command cmd = git_command(args);
  cmd.cwd = cwd;
  cmd.stdout_mode = pp::Stdio::Null;
  VESK_TRY(auto out, pp::run_capture(cmd));
  if (!out.status.success())
    return platform::fail(fmt::format("{}: {}", context, storage::trimmed(pp::lossy_utf8(out.stderr_data))));
  return {};
}

Result<std::vector<std::string>> list_all_objects(const fs::path& repo) {
  pp::Command cmd = git_command({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
  cmd.cwd = repo;
  VESK_TRY(auto out, pp::run_capture(cmd));
  if (!out.status.success())
    return platform::fail(fmt::format("enumerate every object in {}: {}", repo.string(),
                                      storage::trimmed(pp::lossy_utf8(out.stderr_data))));
  if (pp::lossy_utf8(out.stdout_data) != out.stdout_data)
    return platform::fail("git object listing is not valid UTF-8", platform::ErrorKind::InvalidInput);
  std::vector<std::string> ids;
  std::string_view rest = out.stdout_data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty()) ids.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return ids;
}

Result<bool> oid_is_available(const fs::path& repo, std::string_view oid) {
  pp::Command cmd = git_command({"cat-file", "-e", "--end-of-options", std::string(oid)});
  cmd.cwd = repo;
  cmd.stdout_mode = pp::Stdio::Null;
  cmd.stderr_mode = pp::Stdio::Null;
  VESK_TRY(auto out, pp::run_capture(cmd));
  return out.status.success();
}

Result<void> ensure_oids(const fs::path& repo, const std::vector<std::string>& oids) {
  if (oids.empty()) return {};
  VESK_TRY(auto listed, list_all_objects(repo));
  std::unordered_set<std::string> present(listed.begin(), listed.end());
  for (const auto& id : oids)
    if (!present.contains(id))
      return platform::fail(fmt::format("object {} is missing from {}", id, repo.string()), platform::ErrorKind::NotFound);
  return {};
}

Result<std::array<std::uint8_t, 32>> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return platform::fail(Error(std::strerror(errno), platform::ErrorKind::Io)
                              .context("open file for SHA-256 digest: " + path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return platform::fail("SHA-256 digest is unavailable");
  std::vector<char> buf(65536);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  if (in.bad())
    return platform::fail(Error("read error", platform::ErrorKind::Io).context("read file for SHA-256 digest: " + path.string()));
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  return digest;
}

Result<void> verify_pack(const fs::path& index, const fs::path& repo) {
  pp::Command cmd = git_command({"verify-pack", index.string()});
  cmd.cwd = repo;
  cmd.stdout_mode = pp::Stdio::Null;
  cmd.stderr_mode = pp::Stdio::Null;
  VESK_TRY(auto out, pp::run_capture(cmd));
  if (!out.status.success()) return platform::fail("migration pack does not verify: " + index.string());
  return {};
}

Result<void> install_if_absent(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) return {};
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return io_error(ec);
  fs::create_hard_link(source, destination, ec);
  if (!ec) return {};
  // Linking fails across file systems and where links are not allowed. Copy
  // to a temporary name first, so a crash never leaves a partial file under
  // the final name that a later run would keep as present.
  auto partial = destination.parent_path() / ("." + destination.filename().string() + ".partial");
  ec.clear();
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return io_error(ec);
  fs::rename(partial, destination, ec);
  if (ec) return io_error(ec);
  return {};
}

Result<void> copy_directory_contents(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) return {};
  fs::create_directories(destination, ec);
  if (ec) return io_error(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) return io_error(ec);
    auto target = destination / it->path().filename();
    if (fs::is_directory(st)) {
      VESK_TRY_VOID(copy_directory_contents(it->path(), target));
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return io_error(ec);
    }
  }
  if (ec) return io_error(ec);
  return {};
}

Result<void> remove_migration_staging(const fs::path& path, const fs::path& staging_root) {
  if (!strictly_inside(path, staging_root))
    return platform::fail("refusing to remove migration path outside staging root: " + path.string(),
                          platform::ErrorKind::InvalidInput);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error(ec);
  return {};
}

Result<void> copy_object_database(const fs::path& source, const fs::path& destination, storage::ObjectFormat format) {
  const std::size_t rest_len = format == storage::ObjectFormat::Sha1 ? 38 : 62;
  auto objects = source / "objects";
  std::error_code ec;
  fs::directory_iterator it(objects, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto dir_name = it->path().filename().string();
    std::error_code sec;
    if (dir_name.size() != 2 || !all_hex(dir_name) || !fs::is_directory(it->symlink_status(sec))) continue;
    fs::directory_iterator inner(it->path(), ec);
    if (ec) return io_error(ec);
    for (; inner != fs::directory_iterator(); inner.increment(ec)) {
      auto name = inner->path().filename().string();
      if (name.size() != rest_len || !all_hex(name) || !fs::is_regular_file(inner->symlink_status(sec))) continue;
      VESK_TRY_VOID(install_if_absent(inner->path(), destination / "objects" / dir_name / name));
    }
    if (ec) return io_error(ec);
  }
  if (ec) return io_error(ec);

  auto pack_dir = objects / "pack";
  if (!fs::is_directory(fs::symlink_status(pack_dir, ec))) return {};
  std::vector<fs::path> packs;
  fs::directory_iterator pit(pack_dir, ec);
  if (ec) return io_error(ec);
  for (; pit != fs::directory_iterator(); pit.increment(ec)) {
    std::error_code sec;
    if (pit->path().extension() == ".pack" && fs::is_regular_file(pit->symlink_status(sec))) packs.push_back(pit->path());
  }
  if (ec) return io_error(ec);
  for (const auto& pack : packs) {
    auto idx = fs::path(pack).replace_extension(".idx");
    if (!is_regular(idx)) {
      VESK_LOG_WARN(kLogTarget, "Skipping Git-invisible pack without an index; the migration backup retains it",
                    platform::log::field("pack", pack.string()));
      continue;
    }
    auto dest_dir = destination / "objects" / "pack";
    VESK_TRY_VOID(install_if_absent(pack, dest_dir / pack.filename()));
    VESK_TRY_VOID(install_if_absent(idx, dest_dir / idx.filename()));
  }
  return {};
}

Result<std::string> pack_explicit_objects(const fs::path& repo, const fs::path& base, const std::vector<std::string>& oids) {
  pp::Command cmd = git_command({"pack-objects", base.string()});
  cmd.cwd = repo;
  std::string input;
  for (const auto& id : oids) {
    input += id;
    input += '\n';
  }
  VESK_TRY(auto out, pp::run_capture(cmd, input));
  if (!out.status.success())
    return platform::fail("build migration union pack: " + storage::trimmed(pp::lossy_utf8(out.stderr_data)));
  if (pp::lossy_utf8(out.stdout_data) != out.stdout_data)
    return platform::fail("git pack-objects printed text that is not UTF-8", platform::ErrorKind::InvalidInput);
  return storage::trimmed(out.stdout_data);
}

Result<void> retain_family_tip(const storage::LocalGitStorage& storage, const storage::FamilyKey& key, const fs::path& repo,
                               std::string_view ref_name, std::string_view oid) {
  VESK_TRY(bool present, oid_is_available(repo, oid));
  if (!present) {
    VESK_LOG_WARN(kLogTarget, "Not advertising a pre-existing ref whose target object is missing",
                  platform::log::field("repository", repo.string()), platform::log::field("reference", ref_name),
                  platform::log::field("oid", oid));
    return {};
  }
  VESK_TRY_VOID(storage.update_internal_tip(key, storage::kRetainedPrefix, ref_name, oid));
  VESK_TRY_VOID(storage.update_internal_tip(key, storage::kBasesPrefix, ref_name, oid));
  return {};
}

Result<void> audit_family_connectivity(const fs::path& family) {
  pp::Command cmd = git_command({"fsck", "--full", "--no-reflogs", "--no-dangling"});
  cmd.cwd = family;
  VESK_TRY(auto out, pp::run_capture(cmd));
  if (out.status.success()) return {};
  auto diagnostic = storage::trimmed(pp::lossy_utf8(out.stdout_data) + pp::lossy_utf8(out.stderr_data));
  // Cut on a character boundary: the first 2048 characters, not bytes.
  std::size_t chars = 0, pos = 0;
  while (pos < diagnostic.size() && chars < 2048) {
    auto c = static_cast<unsigned char>(diagnostic[pos]);
    pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  diagnostic.resize(std::min(pos, diagnostic.size()));
  VESK_LOG_WARN(kLogTarget, "Migrated family preserves a pre-existing incomplete object graph",
                platform::log::field("repository", family.string()), platform::log::field("status", out.status.describe()),
                platform::log::field("diagnostic", diagnostic));
  return {};
}

}  // namespace vesk::git::migration
