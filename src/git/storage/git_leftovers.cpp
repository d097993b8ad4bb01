#include "src/git/storage/git_leftovers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/git/storage/repository_walk.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

// How much older than the command's start a file of it may look: file
// times come from a coarser clock than ours.
constexpr auto kFileClockSlack = std::chrono::seconds(1);

bool is_regular(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry.symlink_status(ec)) && !ec;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Removes the file `p`, adding its size to `bytes` when asked; false when it
// could not go (logged) or was gone already.
bool remove_file(const fs::path& p, std::uintmax_t* bytes = nullptr) {
  const auto size = bytes ? size_of(p) : 0;
  std::error_code ec;
  if (fs::remove(p, ec)) {
    if (bytes) *bytes += size;
    return true;
  }
  if (ec)
    VESK_LOG_WARN(kTarget, "Could not remove what an interrupted git left", field("path", p.string()),
                  field("error", ec.message()));
  return false;
}

std::string this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// git names the writer of a keep file "fetch-pack <pid> on <host>" or
// "receive-pack <pid> on <host>" (its index-pack --keep).
struct KeepWriter {
  int pid = 0;
  std::string host;
};

std::optional<KeepWriter> keep_writer(const fs::path& keep) {
  std::ifstream in(keep, std::ios::binary);
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream words(text);
  std::string who, pid, on, host;
  words >> who >> pid >> on >> host;
  if ((who != "fetch-pack" && who != "receive-pack") || on != "on") return std::nullopt;
  KeepWriter out;
  const auto [p, e] = std::from_chars(pid.data(), pid.data() + pid.size(), out.pid);
  if (e != std::errc() || p != pid.data() + pid.size() || out.pid <= 0) return std::nullopt;
  out.host = std::move(host);
  return out;
}

// A git process runs as `pid` on this machine.
bool git_runs_as(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  return std::getline(in, comm) && comm.starts_with("git");
}

// A keep file that a fetch or a push wrote and no process of it holds any
// more. One written on another host counts as dead too: only this server
// writes there, so it is one of an earlier run's under another host name.
// Keep files of any other kind (made by hand, say) stay.
bool keep_is_dead(const fs::path& keep) {
  auto writer = keep_writer(keep);
  if (!writer) return false;
  static const std::string host = this_host();
  return writer->host != host || !git_runs_as(writer->pid);
}

using MayGo = std::function<bool(const fs::directory_entry&)>;

// objects/pack: temporaries, and the keep files of dead writers with the pack
// they name when its index never came.
void sweep_pack_dir(const fs::path& pack, const MayGo& may_go, GitLeftovers& out) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(pack, ec), end; !ec && it != end; it.increment(ec))
    if (is_regular(*it) && may_go(*it)) entries.push_back(*it);
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tmp_") || name.starts_with(".tmp-")) {
      out.temporary_files += remove_file(entry.path(), &out.bytes);
    } else if (name.starts_with("pack-") && entry.path().extension() == ".keep" && keep_is_dead(entry.path())) {
      fs::path base = entry.path();
      base.replace_extension();
      std::error_code iec;
      // git installs the keep file, the pack and its index in that order.
      if (!fs::exists(fs::path(base).replace_extension(".idx"), iec) && !iec) {
        bool removed = remove_file(fs::path(base).replace_extension(".pack"), &out.bytes);
        removed |= remove_file(fs::path(base).replace_extension(".rev"), &out.bytes);
        out.unindexed_packs += removed;
      }
      out.keep_files += remove_file(entry.path());
    }
  }
}

// objects/<2 hex digits>: the temporaries of loose objects.
void sweep_loose_dirs(const fs::path& objects, const MayGo& may_go, GitLeftovers& out) {
  for (const auto& dir : subdirectories(objects, false)) {
    const std::string name = dir.filename().string();
    if (name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(name[0])) ||
        !std::isxdigit(static_cast<unsigned char>(name[1])))
      continue;
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (is_regular(*it) && it->path().filename().string().starts_with("tmp_obj_") && may_go(*it))
        found.push_back(it->path());
    for (const auto& p : found) out.temporary_files += remove_file(p, &out.bytes);
  }
}

void sweep_objects(const fs::path& objects, const MayGo& pack_may_go, const MayGo& loose_may_go, GitLeftovers& out) {
  sweep_pack_dir(objects / "pack", pack_may_go, out);
  sweep_loose_dirs(objects, loose_may_go, out);
}

// The two roots of a family tip share their name after the prefix.
void complete_root(const fs::path& family, const std::string& missing, const std::string& present,
                   GitLeftovers& out) {
  platform::process::Command cmd("git", {"update-ref", "--no-deref", missing, present, ""});
  cmd.cwd = family;
  auto r = platform::process::run_capture(cmd);
  if (r && r->status.success()) ++out.roots_completed;
}

// A repository's lock files: its own ("HEAD.lock", "config.lock",
// "packed-refs.lock", "shallow.lock", ...) and those of its refs. No ref
// name may end in ".lock", so every such file under refs/ is a lock.
void sweep_locks(const fs::path& repo, bool family, GitLeftovers& out) {
  std::vector<fs::path> locks;
  std::error_code ec;
  for (fs::directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec))
    if (is_regular(*it) && it->path().extension() == ".lock") locks.push_back(it->path());
  for (fs::recursive_directory_iterator it(repo / "refs", ec), end; !ec && it != end; it.increment(ec))
    if (is_regular(*it) && it->path().extension() == ".lock") locks.push_back(it->path());
  std::vector<std::pair<std::string, std::string>> half_roots;  // (missing, present)
  for (const auto& lock : locks) {
    if (!remove_file(lock)) continue;
    ++out.lock_files;
    if (!family) continue;
    const std::string ref = fs::path(lock).replace_extension().lexically_relative(repo).generic_string();
    for (auto [mine, other] : {std::pair{kRetainedPrefix, kBasesPrefix}, {kBasesPrefix, kRetainedPrefix}})
      if (ref.starts_with(mine))
        half_roots.emplace_back(ref, std::string(other) + ref.substr(mine.size()));
  }
  for (const auto& [missing, present] : half_roots) complete_root(repo, missing, present, out);
}

// A staging folder is named by its prefix and twelve letters or digits.
bool is_staging_folder(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

GitLeftovers& GitLeftovers::operator+=(const GitLeftovers& o) {
  temporary_files += o.temporary_files;
  keep_files += o.keep_files;
  unindexed_packs += o.unindexed_packs;
  lock_files += o.lock_files;
  staging_folders += o.staging_folders;
  roots_completed += o.roots_completed;
  bytes += o.bytes;
  return *this;
}

GitLeftovers remove_git_leftovers(const fs::path& git_root) {
  GitLeftovers out;
  const MayGo all = [](const fs::directory_entry&) { return true; };
  for (const auto& group : repository_groups(git_root)) {
    for (const auto& dir : subdirectories(group.dir, false)) {
      const std::string name = dir.filename().string();
      if (is_staging_folder(name, group.staging_prefix)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) {
          VESK_LOG_WARN(kTarget, "Could not remove what an interrupted git left", field("path", dir.string()),
                        field("error", ec.message()));
        } else {
          ++out.staging_folders;
        }
        continue;
      }
      if (dir.extension() != ".git") continue;
      sweep_locks(dir, group.families, out);
      sweep_objects(dir / "objects", all, all, out);
    }
  }
  return out;
}

DirectObjectWrite DirectObjectWrite::begin(fs::path objects) {
  DirectObjectWrite out;
  out.started_ = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec))
    out.packs_before_.insert(it->path().filename().string());
  out.objects_ = std::move(objects);
  return out;
}

GitLeftovers DirectObjectWrite::remove_left_behind() const {
  GitLeftovers out;
  // Pack files by name; loose objects, too many to list before every
  // command, by their time.
  const MayGo new_in_pack = [this](const fs::directory_entry& entry) {
    return !packs_before_.contains(entry.path().filename().string());
  };
  const MayGo written_since = [this](const fs::directory_entry& entry) {
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    return !ec && written + kFileClockSlack >= started_;
  };
  sweep_objects(objects_, new_in_pack, written_since, out);
  return out;
}

}  // namespace vesk::git::storage
