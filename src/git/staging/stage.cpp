#include "src/git/staging/stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/ids.hpp"
#include "src/git/staging/fs_errors.hpp"
#include "src/git/staging/git_runner.hpp"
#include "src/git/storage/run_git.hpp"

namespace vesk::git::staging {

namespace fs = std::filesystem;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::git::staging";

// Packs and their companions before their index: a reader finds a pack
// through its .idx, so the index must never appear before the pack.
bool link_later(const fs::path& a, const fs::path& b) {
  bool ai = a.extension() == ".idx", bi = b.extension() == ".idx";
  if (ai != bi) return bi;
  return a < b;
}

// (subdirectory name, file path) of every regular file in the view's object
// subdirectories other than "info".
Result<std::vector<std::pair<std::string, fs::path>>> view_object_files(const fs::path& objects) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(objects, ec), end;
  if (ec) return fail(fs_error(ec, "list " + objects.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "list " + objects.string()));
    const auto& entry = *it;
    if (entry.path().filename() == "info") continue;
    std::error_code tec;
    if (!entry.is_directory(tec)) continue;
    fs::directory_iterator sub(entry.path(), ec);
    if (ec) return fail(fs_error(ec, "list " + entry.path().string()));
    for (; sub != end; sub.increment(ec)) {
      if (ec) return fail(fs_error(ec, "list " + entry.path().string()));
      if (!sub->is_regular_file(tec)) continue;
      if (sub->path().filename().empty()) return fail("object file name");
      out.emplace_back(entry.path().filename().string(), sub->path());
    }
  }
  return out;
}

// Hard-links what the view holds into the family, makes it durable there,
// then deletes the view's copies. Returns the number of files.
Result<std::size_t> absorb_local_objects(const View& view) {
  fs::path objects = view.view / "objects";
  fs::path family_objects = view.storage.family_objects_path(view.family);
  VESK_TRY(auto files, view_object_files(objects));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return link_later(a.second, b.second); });

  std::set<fs::path> touched;
  for (const auto& [sub, file] : files) {
    fs::path dir = family_objects / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fs_error(ec, "create " + dir.string()));
    fs::path target = dir / file.filename();
    fs::create_hard_link(file, target, ec);
    if (ec && ec != std::errc::file_exists)
      return fail(fs_error(ec, fmt::format("link {} to {}", file.string(), target.string())));
    touched.insert(dir);
  }
  for (const auto& dir : touched) VESK_TRY_VOID(fsync_dir(dir));

  VESK_LOG_INFO(kTarget, "Moved existing view objects into the family before staging",
                platform::log::field("view", view.view.string()), platform::log::field("files", files.size()));
  std::vector<fs::path> paths;
  for (auto& f : files) paths.push_back(f.second);
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return fail(fs_error(ec, "remove " + p.string()));
  }
  return files.size();
}

bool is_event_id(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Result<bool> stage_upload(const fs::path& view_path, const std::vector<Tip>& owed, const std::vector<Tip>& pending) {
  VESK_TRY(auto resolved, View::resolve(view_path));
  if (!resolved) return false;
  const View& view = *resolved;
  for (const auto& t : owed)
    if (!is_object_id(t.oid)) return fail("invalid owed object ID", platform::ErrorKind::InvalidInput);
  // Checked before anything changes, so that bad input leaves both the
  // registry and the object stores as they were.
  for (const auto& t : pending) {
    if (!is_object_id(t.oid)) return fail("invalid pending object ID", platform::ErrorKind::InvalidInput);
    if (!t.reference.starts_with("refs/nostr/")) return fail("invalid pending ref", platform::ErrorKind::InvalidInput);
    if (!is_event_id(std::string_view(t.reference).substr(11)))
      return fail("invalid pending event ID", platform::ErrorKind::InvalidInput);
  }

  VESK_TRY(auto loaded, view.load());
  bool existed = loaded.has_value();
  Record record;
  if (loaded) {
    record = std::move(*loaded);
  } else {
    VESK_TRY_VOID(absorb_local_objects(view));
    VESK_TRY(auto rel, view.relative_path());
    record.view = rel.string();
  }

  bool appended = false;
  for (const auto& t : owed) {
    if (std::find(record.owed.begin(), record.owed.end(), t) != record.owed.end()) continue;
    record.owed.push_back(t);
    appended = true;
  }
  auto expires = std::chrono::system_clock::now() + kPendingUploadLifetime;
  for (const auto& t : pending) {
    std::erase_if(record.pending, [&](const PendingUpload& p) { return p.tip.reference == t.reference; });
    record.pending.push_back(PendingUpload{t, expires});
  }

  std::error_code ec;
  bool file_exists = existed && fs::exists(view.record, ec);
  if (!pending.empty() || appended || !file_exists) VESK_TRY_VOID(view.save(record));
  return true;
}

Result<void> remove_loose_copies(const View& view) {
  fs::path objects = view.view / "objects";
  std::vector<std::pair<std::string, fs::path>> loose;  // (oid, file)
  std::error_code ec;
  fs::directory_iterator it(objects, ec), end;
  if (ec) return fail(fs_error(ec, "list " + objects.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "list " + objects.string()));
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    std::string dir = it->path().filename().string();
    if (dir.size() != 2) continue;
    fs::directory_iterator sub(it->path(), ec);
    if (ec) return fail(fs_error(ec, "list " + it->path().string()));
    for (; sub != end; sub.increment(ec)) {
      if (ec) return fail(fs_error(ec, "list " + it->path().string()));
      std::string oid = dir + sub->path().filename().string();
      if (is_object_id(oid)) loose.emplace_back(std::move(oid), sub->path());
    }
  }
  if (loose.empty()) return {};

  std::string input;
  for (const auto& [oid, _] : loose) input += oid + "\n";
  fs::path family = view.storage.family_repo_path(view.family);
  std::vector<std::string> args{"cat-file", "--batch-check=%(objectname)"};
  VESK_TRY(auto out, spawn_git(family, args, input, StdoutMode::Capture));
  if (!out.status.success())
    return fail(fmt::format("git {} failed in {}: {}", args.front(), family.string(),
                            storage::trimmed(platform::process::lossy_utf8(out.stderr_data))));
  if (platform::process::lossy_utf8(out.stdout_data) != out.stdout_data)
    return fail("unexpected object report from the family");

  std::set<std::string> present;
  std::string_view rest(out.stdout_data);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (line.ends_with(" missing")) {
      if (!is_object_id(line.substr(0, line.size() - 8))) return fail("unexpected object report from the family");
      continue;
    }
    if (!is_object_id(line)) return fail("unexpected object report from the family");
    std::string oid(line);
    std::transform(oid.begin(), oid.end(), oid.begin(), [](unsigned char c) { return std::tolower(c); });
    present.insert(std::move(oid));
  }
  for (const auto& [oid, file] : loose) {
    std::string lower = oid;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!present.contains(lower)) continue;
    fs::remove(file, ec);
    if (ec) return fail(fs_error(ec, "remove " + file.string()));
  }
  return {};
}

Result<bool> has_local_objects(const View& view) {
  fs::path objects = view.view / "objects";
  std::error_code ec;
  fs::directory_iterator it(objects, ec), end;
  if (ec) return fail(fs_error(ec, "list " + objects.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "list " + objects.string()));
    if (it->path().filename() == "info") continue;
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    fs::directory_iterator sub(it->path(), ec);
    if (ec) return fail(fs_error(ec, "list " + it->path().string()));
    if (sub != end) return true;
  }
  return false;
}

}  // namespace vesk::git::staging
