#include "src/git/history.hpp"

#include <system_error>
#include <vector>

#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/storage/alternates.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::git {

namespace fs = std::filesystem;
namespace pp = platform::process;

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The repositories whose objects `repo` borrows: the parents of the object
// directories its alternates file names (relative ones against its own).
std::vector<fs::path> lenders_of(const fs::path& repo) {
  std::vector<fs::path> out;
  for (const auto& line : storage::alternates_of(repo)) {
    fs::path dir(line);
    if (dir.is_relative()) dir = repo / "objects" / dir;
    out.push_back(dir.lexically_normal().parent_path());
  }
  return out;
}

}  // namespace

bool history_checked(const fs::path& repo) {
  const auto lenders = lenders_of(repo);
  if (lenders.empty()) return file_exists(repo / kHistoryCheckedFile);
  for (const auto& lender : lenders)
    if (!file_exists(lender / kHistoryCheckedFile)) return false;
  return true;
}

platform::Result<void> mark_history_checked(const fs::path& repo, bool whole) {
  const fs::path file = repo / kHistoryCheckedFile;
  if (whole) {
    if (file_exists(file)) return {};
    return atomic_file::write(file, "every ref of this repository names a whole history; without this file none is trusted until the "
                                     "storage check has walked them\n");
  }
  std::error_code ec;
  const bool removed = fs::remove(file, ec);
  if (ec) return platform::fail(platform::Error(ec.message()).context("remove " + file.string()));
  // A removal lost to a power cut would vouch for refs again.
  if (removed) return atomic_file::sync_directory(repo);
  return {};
}

bool history_complete(const fs::path& repo, std::span<const std::string> oids) {
  if (oids.empty()) return true;
  std::string input;
  for (const auto& oid : oids) {
    if (!is_object_id(oid)) return false;
    input += oid;
    input += '\n';
  }
  // As git checks a fetch before it moves a ref: ids on standard input (so
  // none can be an option), everything the refs reach taken as complete
  // where the family vouches for them.
  std::vector<std::string> args{"rev-list", "--objects", "--quiet", "--stdin"};
  if (history_checked(repo)) {
    for (const char* a : {"--not", "--all", "--alternate-refs"}) args.emplace_back(a);
  }
  pp::Command cmd = git_command(std::move(args));
  cmd.cwd = repo;
  cmd.stdout_mode = pp::Stdio::Null;
  cmd.stderr_mode = pp::Stdio::Null;
  auto r = pp::run_capture(cmd, input);
  return r && r->status.success();
}

bool history_complete(const fs::path& repo, std::string_view oid) {
  const std::string one(oid);
  return history_complete(repo, std::span<const std::string>(&one, 1));
}

bool commit_history_complete(const fs::path& repo, std::string_view oid) {
  return commit_exists(repo, oid) && history_complete(repo, oid);
}

}  // namespace vesk::git
