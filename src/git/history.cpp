#include "src/git/history.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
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
  const fs::path objects = repo / "objects";
  std::ifstream in(objects / "info" / "alternates", std::ios::binary);
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    fs::path dir(line);
    if (dir.is_relative()) dir = objects / dir;
    out.push_back(dir.lexically_normal().parent_path());
  }
  return out;
}

}  // namespace

bool history_marked_incomplete(const fs::path& repo) {
  if (file_exists(repo / kIncompleteHistoryMark)) return true;
  for (const auto& lender : lenders_of(repo))
    if (file_exists(lender / kIncompleteHistoryMark)) return true;
  return false;
}

platform::Result<void> mark_history_incomplete(const fs::path& repo, bool incomplete) {
  const fs::path mark = repo / kIncompleteHistoryMark;
  if (incomplete) {
    if (file_exists(mark)) return {};
    return atomic_file::write(mark, "the history of this repository is incomplete; its integrity repair removes this file\n");
  }
  std::error_code ec;
  fs::remove(mark, ec);
  if (ec) return platform::fail(platform::Error(ec.message()).context("remove " + mark.string()));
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
  // none can be an option), everything the refs reach taken as complete.
  std::vector<std::string> args{"rev-list", "--objects", "--quiet", "--stdin"};
  if (!history_marked_incomplete(repo)) {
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
