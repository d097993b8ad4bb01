#include "src/git/storage/git_leftovers.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/process/ending.hpp"
#include "platform/process/run.hpp"
#include "platform/process/run_marker.hpp"
#include "src/git/git_command.hpp"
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

// How much later than the keep file's last write its writer may seem to
// have started: a start time is known to a clock tick on the second the
// machine booted.
constexpr auto kWriterStartSlack = std::chrono::seconds(2);

// The data directory this server's children work on, when it marks them.
std::optional<std::string> own_scope() {
  auto entry = platform::process::child_marker_entry();
  if (!entry) return std::nullopt;
  auto mark = platform::process::parse_run_marker(*entry);
  if (!mark) return std::nullopt;
  return mark->scope;
}

// The process `pid` on this machine is the git that wrote `keep` and still
// runs: a git by its name that has not ended (a zombie has), that started
// before the keep was last written (a later one only got its pid again),
// and, when this server marks its children, one that carries a mark of a
// run on this data directory (whatever wrote the keep was a server's git).
bool writer_runs(int pid, const fs::path& keep) {
  auto facts = platform::process::process_facts(pid);
  if (!facts || facts->state == 'Z' || facts->state == 'X' || !facts->comm.starts_with("git")) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(keep, ec);
  if (!ec && facts->started > std::chrono::file_clock::to_sys(written) + kWriterStartSlack) return false;
  const std::optional<std::string> scope = own_scope();
  if (scope && (!facts->mark || facts->mark->scope != *scope)) return false;
  return true;
}

// A keep file that a fetch or a push wrote and no process of it holds any
// more. One written on another host counts as dead too: only this server
// writes there, so it is one of an earlier run's under another host name.
// Keep files of any other kind (made by hand, say) stay.
bool keep_is_dead(const fs::path& keep) {
  auto writer = keep_writer(keep);
  if (!writer) return false;
  static const std::string host = this_host();
  return writer->host != host || !writer_runs(writer->pid, keep);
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
  platform::process::Command cmd = git_command({"update-ref", "--no-deref", missing, present, ""});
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

GitLeftovers remove_repository_leftovers(const fs::path& repo, bool family, const fs::path& objects) {
  GitLeftovers out;
  const MayGo all = [](const fs::directory_entry&) { return true; };
  sweep_locks(repo, family, out);
  sweep_objects(objects, all, all, out);
  return out;
}

GitLeftovers remove_git_leftovers(const fs::path& git_root) {
  GitLeftovers out;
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
      out += remove_repository_leftovers(dir, group.families, dir / "objects");
    }
  }
  return out;
}

namespace {

// The direct writers of one object directory that overlapped in time: from
// when the first began until the last has ended.
struct DirectWriters {
  unsigned active = 0;
  bool failed = false;    // one of them did not end well
  bool sweeping = false;  // the last one removes what they left
  fs::path objects;
  std::set<std::string> packs_before;  // names in objects/pack when the first began
  fs::file_time_type started;
};

// By the directory's canonical path. Never destroyed: a fetch may still end
// while the process exits.
struct DirectWriterTable {
  std::mutex mu;
  std::condition_variable swept;
  std::map<std::string, DirectWriters, std::less<>> entries;  // guarded by mu
};

DirectWriterTable& direct_writers() {
  static auto* t = new DirectWriterTable;
  return *t;
}

}  // namespace

DirectObjectWrite DirectObjectWrite::begin(fs::path objects) {
  const auto started = fs::file_time_type::clock::now();
  std::set<std::string> before;
  std::error_code ec;
  for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec))
    before.insert(it->path().filename().string());
  std::error_code cec;
  const fs::path canonical = fs::weakly_canonical(objects, cec);
  std::string key = (cec ? objects.lexically_normal() : canonical).string();
  auto& t = direct_writers();
  std::unique_lock lock(t.mu);
  // A sweep of what the last writers left runs before anything new writes.
  t.swept.wait(lock, [&] {
    auto it = t.entries.find(key);
    return it == t.entries.end() || !it->second.sweeping;
  });
  auto& w = t.entries[key];
  if (w.active++ == 0) {
    w.failed = false;
    w.objects = std::move(objects);
    w.packs_before = std::move(before);
    w.started = started;
  }
  return DirectObjectWrite(std::move(key));
}

DirectObjectWrite::DirectObjectWrite(DirectObjectWrite&& other) noexcept : key_(std::exchange(other.key_, {})) {}

DirectObjectWrite::~DirectObjectWrite() {
  if (key_.empty()) return;
  auto& t = direct_writers();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(key_);
  if (it == t.entries.end()) return;
  it->second.failed = true;
  if (--it->second.active == 0) t.entries.erase(it);
}

GitLeftovers DirectObjectWrite::end(bool failed) {
  GitLeftovers out;
  if (key_.empty()) return out;
  const std::string key = std::exchange(key_, {});
  auto& t = direct_writers();
  DirectWriters group;
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) return out;
    it->second.failed |= failed;
    if (--it->second.active != 0) return out;
    if (!it->second.failed) {
      t.entries.erase(it);
      return out;
    }
    it->second.sweeping = true;
    group = it->second;
  }
  // Pack files by name; loose objects, too many to list before every
  // command, by their time.
  const MayGo new_in_pack = [&](const fs::directory_entry& entry) {
    return !group.packs_before.contains(entry.path().filename().string());
  };
  const MayGo written_since = [&](const fs::directory_entry& entry) {
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    return !ec && written + kFileClockSlack >= group.started;
  };
  sweep_objects(group.objects, new_in_pack, written_since, out);
  {
    std::lock_guard lock(t.mu);
    t.entries.erase(key);
  }
  t.swept.notify_all();
  return out;
}

GitLeftovers end_direct_object_write(DirectObjectWrite& write, bool failed, std::string_view what) {
  const std::string objects = write.directory();
  const auto removed = write.end(failed);
  if (removed.any())
    VESK_LOG_INFO(kTarget, "Removed what a failed git left in an object directory", field("objects", objects),
                  field("command", std::string(what)), field("temporary_files", removed.temporary_files),
                  field("bytes", removed.bytes), field("keep_files", removed.keep_files),
                  field("unindexed_packs", removed.unindexed_packs));
  return removed;
}

namespace {

// Where a git run as `cmd` writes its objects: what its environment names,
// else the object directory of the bare repository it runs in.
std::optional<fs::path> objects_written_by(const platform::process::Command& cmd) {
  for (auto it = cmd.env_set.rbegin(); it != cmd.env_set.rend(); ++it)
    if (it->first == "GIT_OBJECT_DIRECTORY") return fs::path(it->second);
  if (cmd.cwd) return *cmd.cwd / "objects";
  return std::nullopt;
}

// "git fetch ...", for the log, not too long to read.
std::string command_text(const platform::process::Command& cmd) {
  std::string out = "git";
  for (const auto& a : cmd.args) {
    if (out.size() > 200) return out + " ...";
    out += " " + a;
  }
  return out;
}

}  // namespace

platform::Result<platform::process::Output> run_writing_objects(const platform::process::Command& cmd,
                                                                std::optional<std::string_view> input) {
  // In a group of its own, so that nothing it started writes on once its
  // end is seen.
  platform::process::Command whole = cmd;
  whole.new_process_group = true;
  const auto objects = objects_written_by(whole);
  if (!objects) return platform::process::run_capture(whole, input);
  auto write = DirectObjectWrite::begin(*objects);
  auto out = platform::process::run_capture(whole, input);
  (void)end_direct_object_write(write, !out || !out->status.success(), command_text(whole));
  return out;
}

}  // namespace vesk::git::storage
