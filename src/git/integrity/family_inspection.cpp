#include "src/git/integrity/family_inspection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/run_git.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git::integrity {

namespace fs = std::filesystem;
namespace pp = platform::process;
using platform::Result;
using storage::FamilyKey;
using storage::ObjectFormat;
using storage::trimmed;

namespace {

constexpr ObjectFormat kFormats[] = {ObjectFormat::Sha1, ObjectFormat::Sha256};

Result<pp::Output> git_capture(const fs::path& repo, std::vector<std::string> args,
                               std::optional<std::string_view> input = std::nullopt) {
  pp::Command cmd = git_command(std::move(args));
  cmd.cwd = repo;
  return pp::run_capture(cmd, input);
}

platform::Error io_error(const std::error_code& ec, std::string context) {
  return platform::Error(ec.message()).context(std::move(context));
}

// The entries of a directory; nothing when it does not exist.
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return platform::fail(io_error(ec, "read " + dir.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  if (ec) return platform::fail(io_error(ec, "read " + dir.string()));
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::size_t id_length(ObjectFormat f) { return f == ObjectFormat::Sha1 ? 40 : 64; }

std::string cut(std::string_view s, std::size_t limit) {
  // Cut on a character boundary, counting UTF-8 sequences as one character.
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < limit) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    auto b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  }
}

Result<void> maybe_add_view(const fs::path& owner_dir, const FamilyKey& key, std::vector<fs::path>& views) {
  auto candidate = owner_dir / (key.identifier() + ".git");
  if (!is_dir(candidate)) return {};
  // One such folder must not keep the rest of the family from its check.
  if (!is_git_repository_folder(candidate)) {
    VESK_LOG_WARN(kLogTarget, "Skipping a repository folder that is not a git repository; it is left as it is",
                  platform::log::field("path", candidate.string()));
    return {};
  }
  VESK_TRY(auto format, ObjectFormat::detect(candidate));
  if (format == key.format()) views.push_back(candidate);
  return {};
}

}  // namespace

Result<std::vector<FamilyKey>> discover_families(const storage::LocalGitStorage& storage) {
  std::vector<FamilyKey> keys;
  for (auto format : kFormats) {
    auto dir = storage.root() / ".quorl" / "families" / std::string(format.text());
    VESK_TRY(auto entries, list_dir(dir));
    for (const auto& entry : entries) {
      std::error_code ec;
      bool directory = entry.is_directory(ec);
      if (ec) return platform::fail(io_error(ec, "read " + entry.path().string()));
      if (!directory) continue;
      const std::string name = entry.path().filename().string();
      if (pp::lossy_utf8(name) != name || name.size() < 4 || !name.ends_with(".git")) continue;
      auto identifier = name.substr(0, name.size() - 4);
      if (!validate_repository_identifier(identifier))
        return platform::fail("invalid identifier-family path " + entry.path().string(),
                              platform::ErrorKind::InvalidInput);
      VESK_TRY(auto key, FamilyKey::make(format, std::move(identifier)));
      keys.push_back(std::move(key));
    }
  }
  std::sort(keys.begin(), keys.end(), [](const FamilyKey& a, const FamilyKey& b) {
    if (a.format().text() != b.format().text()) return a.format().text() < b.format().text();
    return a.identifier() < b.identifier();
  });
  return keys;
}

FamilySelection select_families(const std::vector<FamilyKey>& families, const std::vector<std::string>& requested) {
  FamilySelection out;
  if (requested.empty()) {
    out.selected = families;
    return out;
  }
  std::set<std::string> wanted(requested.begin(), requested.end()), matched;
  for (const auto& key : families)
    if (wanted.contains(key.identifier())) {
      out.selected.push_back(key);
      matched.insert(key.identifier());
    }
  std::set_difference(wanted.begin(), wanted.end(), matched.begin(), matched.end(), std::back_inserter(out.unmatched));
  return out;
}

Result<std::vector<fs::path>> discover_views(const storage::LocalGitStorage& storage, const FamilyKey& key) {
  std::vector<fs::path> views;
  VESK_TRY(auto entries, list_dir(storage.root()));
  for (const auto& entry : entries) {
    if (!is_dir(entry.path())) continue;
    const std::string name = pp::lossy_utf8(entry.path().filename().string());
    if (name == "prs") {
      VESK_TRY(auto submitters, list_dir(entry.path()));
      for (const auto& sub : submitters) {
        const std::string sub_name = sub.path().filename().string();
        if (!is_dir(sub.path()) || sub_name.size() != 64 || !all_hex(sub_name)) continue;
        VESK_TRY_VOID(maybe_add_view(sub.path(), key, views));
      }
    } else if (name.size() > 4 && name.starts_with("npub1") && platform::nostr::decode_npub(name)) {
      VESK_TRY_VOID(maybe_add_view(entry.path(), key, views));
    }
  }
  std::sort(views.begin(), views.end());
  return views;
}

Result<bool> oid_exists(const fs::path& repo, std::string_view oid) {
  // Anything but an object id cannot name a present object, and must not
  // reach git as an option or a revision expression.
  if (!is_object_id(oid)) return false;
  auto r = git_capture(repo, {"cat-file", "-e", std::string(oid)});
  if (!r) return platform::fail(std::move(r).error().context(fmt::format("check object {} in {}", oid, repo.string())));
  return r->status.success();
}

Result<std::vector<std::pair<std::string, std::string>>> list_refs(const fs::path& repo) {
  auto r = git_capture(repo, {"for-each-ref", "--format=%(refname)%00%(objectname)"});
  if (!r) return platform::fail(std::move(r).error().context("list refs in " + repo.string()));
  if (!r->status.success())
    return platform::fail(fmt::format("list refs in {}: {}", repo.string(), trimmed(pp::lossy_utf8(r->stderr_data))));
  std::vector<std::pair<std::string, std::string>> refs;
  bool bad = false, not_utf8 = false;
  for_each_line(r->stdout_data, [&](std::string_view line) {
    if (line.empty() || bad || not_utf8) return;
    auto nul = line.find('\0');
    if (nul == std::string_view::npos) {
      bad = true;
      return;
    }
    std::string name(line.substr(0, nul)), oid(line.substr(nul + 1));
    if (pp::lossy_utf8(name) != name || pp::lossy_utf8(oid) != oid) {
      not_utf8 = true;
      return;
    }
    refs.emplace_back(std::move(name), std::move(oid));
  });
  if (bad) return platform::fail("unexpected git for-each-ref output");
  if (not_utf8) return platform::fail("invalid utf-8 in git for-each-ref output");
  return refs;
}

Connectivity read_fsck_failure(std::string_view output, ObjectFormat format, std::string_view exit_text) {
  Connectivity out;
  const auto want = id_length(format);
  for_each_line(output, [&](std::string_view raw) {
    auto line = trimmed(raw);
    if (line.empty()) return;
    auto w = words(line);
    if (!w.empty() && w.front() == "missing")
      for (auto it = w.rbegin(); it != w.rend(); ++it)
        if (it->size() == want && all_hex(*it)) {
          out.missing.insert(std::string(*it));
          break;
        }
    if (out.diagnostics.size() < kMaxFsckDiagnostics) out.diagnostics.push_back(cut(line, kMaxDiagnosticChars));
  });
  if (out.diagnostics.empty()) out.diagnostics.push_back(fmt::format("git fsck exited with {}", exit_text));
  return out;
}

Result<Connectivity> inspect_connectivity(const fs::path& family, ObjectFormat format) {
  pp::Command cmd = git_command({"fsck", "--full", "--no-reflogs", "--no-dangling"});
  cmd.cwd = family;
  cmd.env("LC_ALL", "C");
  auto r = pp::run_capture(cmd);
  if (!r) return platform::fail(std::move(r).error().context("inspect family connectivity in " + family.string()));
  if (r->status.success()) return Connectivity{};
  auto text = pp::lossy_utf8(r->stdout_data) + pp::lossy_utf8(r->stderr_data);
  return read_fsck_failure(text, format, r->status.describe());
}

Result<HistoryWalk> walk_served_histories(const fs::path& family, const std::vector<MissingRefTarget>& refs) {
  HistoryWalk out;
  if (refs.empty()) return out;
  auto walk = [&family](const std::string& input) -> Result<std::pair<bool, std::string>> {
    pp::Command cmd = git_command({"rev-list", "--objects", "--missing=print", "--stdin"});
    cmd.cwd = family;
    cmd.stderr_mode = pp::Stdio::Null;
    auto r = pp::run_capture(cmd, input);
    if (!r) return platform::fail(std::move(r).error().context("walk served histories in " + family.string()));
    return std::pair{r->status.success(), std::move(r->stdout_data)};
  };
  std::set<std::string> tips;
  for (const auto& r : refs) tips.insert(r.oid);
  std::string input;
  for (const auto& t : tips) input += t + "\n";
  // One walk of everything in the healthy case; each tip on its own only
  // when something is missing, to name the refs.
  VESK_TRY(auto all, walk(input));
  bool incomplete = !all.first;
  for_each_line(all.second, [&](std::string_view line) {
    if (!line.starts_with('?')) return;
    out.missing.insert(std::string(line.substr(1)));
    incomplete = true;
  });
  if (!incomplete) return out;
  std::set<std::string> broken;
  for (const auto& t : tips) {
    VESK_TRY(auto one, walk(t + "\n"));
    if (!one.first || one.second.find("\n?") != std::string::npos || one.second.starts_with('?')) broken.insert(t);
  }
  for (const auto& r : refs)
    if (broken.contains(r.oid)) out.incomplete.push_back(r);
  return out;
}

Result<FamilyIntegrityReport> inspect_family(const storage::LocalGitStorage& storage, const FamilyKey& key) {
  const auto family = storage.family_repo_path(key);
  if (!is_dir(family)) return platform::fail("family is missing: " + family.string(), platform::ErrorKind::NotFound);
  VESK_TRY(auto format, ObjectFormat::detect(family));
  if (format != key.format())
    return platform::fail(
        fmt::format("family {} has object format {}, expected {}", family.string(), format.text(), key.format().text()));

  FamilyIntegrityReport report;
  report.identifier = key.identifier();
  report.object_format = key.format();
  VESK_TRY(report.views, discover_views(storage, key));
  std::vector<MissingRefTarget> served;
  for (const auto& view : report.views) {
    if (!storage.is_thin_view(key, view)) report.invalid_alternates.push_back(view);
    if (is_file(view / "shallow")) report.shallow_views.push_back(view);
    VESK_TRY(auto refs, list_refs(view));
    for (auto& [ref, oid] : refs) {
      VESK_TRY(bool present, oid_exists(family, oid));
      if (present) {
        // A shallow view's history ends where its marker says.
        if (!is_file(view / "shallow")) served.push_back({view, ref, oid});
        continue;
      }
      // A staged push keeps its objects in the view until promotion.
      if (staging::holds_history(view, oid)) continue;
      report.missing_oids.insert(oid);
      report.missing_ref_targets.push_back({view, ref, oid});
    }
  }
  VESK_TRY(auto histories, walk_served_histories(family, served));
  report.incomplete_ref_targets = std::move(histories.incomplete);
  report.missing_oids.merge(histories.missing);

  std::vector<fs::path> indexes;
  VESK_TRY(auto pack_entries, list_dir(family / "objects" / "pack"));
  for (const auto& entry : pack_entries) {
    const auto& p = entry.path();
    if (!is_file(p)) continue;
    if (p.extension() == ".pack") {
      if (!is_file(fs::path(p).replace_extension(".idx"))) report.pack_errors.push_back("pack has no index: " + p.string());
    } else if (p.extension() == ".idx") {
      if (!is_file(fs::path(p).replace_extension(".pack")))
        report.pack_errors.push_back("index has no pack: " + p.string());
      else
        indexes.push_back(p);
    }
  }
  std::sort(indexes.begin(), indexes.end());
  for (const auto& idx : indexes) {
    pp::Command cmd = git_command({"verify-pack", idx.string()});
    cmd.cwd = family;
    cmd.stdout_mode = pp::Stdio::Null;
    cmd.stderr_mode = pp::Stdio::Null;
    auto r = pp::run_capture(cmd);
    if (!r) return platform::fail(std::move(r).error().context("verify pack index " + idx.string()));
    if (!r->status.success()) report.pack_errors.push_back("pack verification failed: " + idx.string());
  }
  std::sort(report.pack_errors.begin(), report.pack_errors.end());

  VESK_TRY(auto connectivity, inspect_connectivity(family, key.format()));
  report.missing_oids.merge(connectivity.missing);
  report.fsck_diagnostics = std::move(connectivity.diagnostics);
  return report;
}

Result<void> family_contains_closure(const fs::path& family, const fs::path& source) {
  auto listed = git_capture(source, {"for-each-ref", "--format=%(objectname) %(objecttype)"});
  if (!listed) return platform::fail(std::move(listed).error().context("list refs in " + source.string()));
  if (!listed->status.success())
    return platform::fail(
        fmt::format("list refs in {}: {}", source.string(), trimmed(pp::lossy_utf8(listed->stderr_data))));
  if (pp::lossy_utf8(listed->stdout_data) != listed->stdout_data)
    return platform::fail("invalid utf-8 in git for-each-ref output of " + source.string());

  std::set<std::string> tips;
  std::optional<platform::Error> failure;
  for_each_line(listed->stdout_data, [&](std::string_view line) {
    if (failure) return;
    auto w = words(line);
    if (w.size() < 2 || (w[1] != "commit" && w[1] != "tag" && w[1] != "tree")) return;
    auto held = oid_exists(family, w[0]);
    if (!held) {
      failure = std::move(held).error();
      return;
    }
    // Tips the family lacks are not walked.
    if (*held) tips.insert(std::string(w[0]));
  });
  if (failure) return platform::fail(std::move(*failure));
  if (tips.empty()) return {};

  std::string input;
  for (const auto& t : tips) input += t + "\n";
  pp::Command cmd = git_command({"rev-list", "--objects", "--stdin"});
  cmd.cwd = family;
  cmd.stdout_mode = pp::Stdio::Null;
  auto walked = pp::run_capture(cmd, input);
  if (!walked) return platform::fail(std::move(walked).error().context("walk closure in " + family.string()));
  if (walked->status.success()) return {};
  return platform::fail(fmt::format("family {} is missing part of the closure reachable from {}: {}", family.string(),
                                    source.string(),
                                    cut(trimmed(pp::lossy_utf8(walked->stderr_data)), kMaxDiagnosticChars)));
}

}  // namespace vesk::git::integrity
