/*
 * Lays out bare git repositories below one root and wires them so that views keep refs while a
 * family holds the objects. Both kinds are built in a staging directory next to their final place
 * and renamed into it, so an unfinished repository never shows under its real name. Creating a
 * view first ensures its family, then writes the alternates file that is_thin_view later compares
 * and write_to_family_of reads to redirect a command's object writes. The class holds only the
 * root path; the remaining state is on disk, and git itself runs as a child process.
 */
#include "src/git/storage/local_git_storage.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text_file.hpp"
#include "platform/process/run.hpp"
#include "src/git/git_command.hpp"
#include "src/git/history.hpp"
#include "src/git/ids.hpp"
#include "src/git/storage/alternates.hpp"
#include "src/git/storage/run_git.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;
namespace pp = platform::process;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

std::unexpected<Error> wrap(const std::error_code& ec, std::string outer) {
  return platform::fail(Error(ec.message(), platform::ErrorKind::Io).context(std::move(outer)));
}

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// present. A status that cannot be read counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A fresh directory `<parent>/<prefix><random>`.
Result<fs::path> make_staging_dir(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto p = parent / (std::string(prefix) + platform::random_alnum(12));
    if (fs::create_directory(p, ec)) return p;
    // create_directory returning false without an error means the directory already exists, so
    // another random name is tried, 16 in all. A real error ends the loop at once.
    if (ec) return platform::fail(Error(ec.message(), platform::ErrorKind::Io));
  }
  return platform::fail(Error("no unused staging directory name", platform::ErrorKind::AlreadyExists));
}

// Removes a staging directory unless it was installed.
struct StagingGuard {
  fs::path path;
  bool armed = true;
  ~StagingGuard() {
    if (!armed) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::optional<std::string> read_text(const fs::path& p) {
  auto s = platform::read_text_file(p);
  // lossy_utf8 alters only invalid input, so a difference means the bytes were not UTF-8.
  if (s && pp::lossy_utf8(*s) != *s) return std::nullopt;  // not UTF-8 text
  return s;
}

// The components of a path that matter for equality: no empty ones (a
// trailing or doubled "/"), no "." after the first.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string internal_ref_name(std::string_view prefix, std::string_view label, std::string_view oid) {
  std::string input(label);
  // The NUL keeps the boundary between the parts: without it, label "ab" with "c" and label "a"
  // with "bc" would hash alike. Hashing also lets a label hold characters that a ref name may not.
  input.push_back('\0');
  input.append(oid);
  return std::string(prefix) + platform::hex_encode(platform::sha256(input));
}

LocalGitStorage::LocalGitStorage(fs::path root) {
  if (root.is_absolute()) {
    root_ = std::move(root);
    return;
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // Fixed once here, so a later change of the working directory does not move the storage: "data"
  // under /srv becomes /srv/data for the life of the object.
  root_ = ec ? fs::path(".") / root : cwd / root;
}

fs::path LocalGitStorage::family_repo_path(const FamilyKey& key) const {
  // The object format is part of the path, so one identifier used with two formats gets two
  // separate families.
  return root_ / ".quorl" / "families" / std::string(key.format().text()) / (key.identifier() + ".git");
}

fs::path LocalGitStorage::family_objects_path(const FamilyKey& key) const {
  return family_repo_path(key) / "objects";
}

fs::path LocalGitStorage::storage_version_path() const { return root_ / ".quorl" / "storage-version"; }

Result<fs::path> LocalGitStorage::ensure_family(const FamilyKey& key) const {
  auto family = family_repo_path(key);
  // Shared by both ways out: a family found at the start and one just installed, by this call or
  // by a racing one, go through the same format check.
  auto check = [&]() -> Result<fs::path> {
    VESK_TRY(auto found, ObjectFormat::detect(family));
    if (found != key.format())
      return platform::fail(fmt::format("family {} has object format {}, expected {}", family.string(), found.text(),
                                        key.format().text()),
                            platform::ErrorKind::Conflict);
    return family;
  };
  if (entry_exists(family)) return check();

  if (!family.has_parent_path()) return platform::fail("family repository has no parent directory");
  auto parent = family.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return wrap(ec, "create family directory " + parent.string());

  auto staging = make_staging_dir(parent, ".family-");
  if (!staging) return platform::fail(std::move(staging).error().context("create family staging directory in " + parent.string()));
  StagingGuard guard{*staging};

  VESK_TRY_VOID(run_git(std::nullopt,
                        {"init", "--bare", "--quiet", fmt::format("--object-format={}", key.format().text()),
                         staging->string()},
                        "initialize family inventory"));
  // A gc here would know only the family's own refs, not those of the views borrowing its objects,
  // and could prune what a view still needs.
  for (auto [k, v] : {std::pair{"gc.auto", "0"}, {"gc.autoDetach", "false"}, {"maintenance.auto", "false"}})
    VESK_TRY_VOID(run_git(*staging, {"config", "--local", k, v}, "disable automatic family maintenance"));
  // Empty, and every road writes refs here only onto whole histories.
  VESK_TRY_VOID(mark_history_checked(*staging, true));

  // Staging sits in the same parent, so this is a rename within one directory. It fails when a
  // populated family is already there, which the branch below takes as a lost race and not as an
  // error.
  fs::rename(*staging, family, ec);
  if (!ec) {
    guard.armed = false;
  } else if (entry_exists(family)) {
    VESK_LOG_DEBUG(kTarget, "Family inventory already initialized", platform::log::field("family", family.string()),
                   platform::log::field("error", ec.message()));
  } else {
    return wrap(ec, "install family inventory at " + family.string());
  }
  return check();
}

Result<void> LocalGitStorage::create_thin_view(const FamilyKey& key, const fs::path& view) const {
  VESK_TRY_VOID(ensure_family(key));
  if (entry_exists(view)) {
    // An existing view is accepted on its alternates alone; its configuration is not rewritten
    // here.
    if (is_thin_view(key, view)) return {};
    return platform::fail("refusing to replace existing repository view " + view.string(), platform::ErrorKind::AlreadyExists);
  }
  if (!view.has_parent_path() || view.parent_path().empty())
    return platform::fail("repository view has no parent directory");
  auto parent = view.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return wrap(ec, "create view directory " + parent.string());

  auto staging = make_staging_dir(parent, ".view-");
  if (!staging) return platform::fail(std::move(staging).error().context("create view staging directory in " + parent.string()));
  StagingGuard guard{*staging};

  VESK_TRY_VOID(run_git(std::nullopt,
                        {"init", "--bare", "--quiet", "--initial-branch=main",
                         fmt::format("--object-format={}", key.format().text()), staging->string()},
                        "initialize thin repository view"));
  // Done before the rename so that the view appears already linked to its family. The alternates
  // line is an absolute path, so moving the view does not break it.
  VESK_TRY_VOID(configure_thin_view(key, *staging));

  fs::rename(*staging, view, ec);
  if (ec) {
    if (is_thin_view(key, view)) return {};  // another creator won
    return wrap(ec, "install repository view at " + view.string());
  }
  guard.armed = false;
  return {};
}

Result<void> LocalGitStorage::configure_thin_view(const FamilyKey& key, const fs::path& view) const {
  auto objects = family_objects_path(key);
  std::error_code ec;
  if (!fs::is_directory(objects, ec))
    return platform::fail("family object directory is missing: " + objects.string(), platform::ErrorKind::NotFound);
  VESK_TRY(auto found, ObjectFormat::detect(view));
  if (found != key.format())
    return platform::fail(fmt::format("view {} has object format {}, expected {}", view.string(), found.text(),
                                      key.format().text()),
                          platform::ErrorKind::Conflict);
  auto info = view / "objects" / "info";
  fs::create_directories(info, ec);
  if (ec) return wrap(ec, "create alternate directory " + info.string());
  // Git and is_thin_view both work from this resolved absolute path. canonical also fails if the
  // directory has vanished since the check above.
  auto canonical = fs::canonical(objects, ec);
  if (ec) return wrap(ec, "canonicalize family object path " + objects.string());

  auto pending = info / "alternates.pending";
  auto alternates = info / "alternates";
  {
    std::ofstream out(pending, std::ios::binary | std::ios::trunc);
    out << pp::lossy_utf8(canonical.string()) << "\n";
    // Flushed before the test so that a buffered write that fails is noticed; the block then
    // closes the file before it is renamed. A reader sees the old alternates or the complete new
    // one, and any earlier lines are replaced by this single one.
    out.flush();
    if (!out)
      return platform::fail(Error("could not write file", platform::ErrorKind::Io).context("write alternate " + pending.string()));
  }
  fs::rename(pending, alternates, ec);
  if (ec) return wrap(ec, "install alternate " + alternates.string());

  // Limits the family refs that git advertises as already available to those under the bases
  // prefix; retained refs are left out.
  VESK_TRY_VOID(run_git(view, {"config", "--local", "core.alternateRefsPrefixes", std::string(kBasesPrefix)},
                        "configure alternate ref advertisement"));
  VESK_TRY_VOID(run_git(view, {"config", "--local", "gc.auto", "0"}, "disable view auto gc"));
  VESK_TRY_VOID(run_git(view, {"config", "--local", "maintenance.auto", "false"}, "disable view auto maintenance"));
  return {};
}

// One matching line among several is enough. A view without alternates, or a family whose object
// directory cannot be resolved, gives false.
bool LocalGitStorage::is_thin_view(const FamilyKey& key, const fs::path& view) const {
  const auto lines = alternates_of(view);
  if (lines.empty()) return false;
  std::error_code ec;
  auto canonical = fs::canonical(family_objects_path(key), ec);
  if (ec) return false;
  auto want = components(canonical);
  for (const auto& line : lines) {
    const fs::path named{line};
    if (components(named) == want) return true;
    // Another spelling of the same directory: a symbolic link left where
    // the git data directory was made leads git to these objects too.
    std::error_code same;
    if (fs::equivalent(named, canonical, same) && !same) return true;
  }
  return false;
}

// The ref name contains the hash of the oid, so a new oid under the same label adds a ref and the
// earlier object stays retained. Repeating a call with the same arguments writes the same ref with
// the same value.
Result<std::string> LocalGitStorage::update_internal_tip(const FamilyKey& key, std::string_view prefix,
                                                         std::string_view label, std::string_view oid) const {
  auto family = family_repo_path(key);
  if (!is_object_id(oid))
    return platform::fail(fmt::format("cannot retain missing object {} in family {}", oid, family.string()),
                          platform::ErrorKind::InvalidInput);
  pp::Command check = git_command({"cat-file", "-e", "--end-of-options", std::string(oid)});
  check.cwd = family;
  check.stdout_mode = pp::Stdio::Null;
  auto r = pp::run_capture(check);
  // A git that could not be run keeps its own error; only one that ran and exited with failure is
  // reported as a missing object.
  if (!r) return platform::fail(std::move(r).error().context(fmt::format("check object {} in {}", oid, family.string())));
  if (!r->status.success())
    return platform::fail(fmt::format("cannot retain missing object {} in family {}", oid, family.string()),
                          platform::ErrorKind::NotFound);
  auto name = internal_ref_name(prefix, label, oid);
  VESK_TRY_VOID(run_git(family, {"update-ref", "--end-of-options", name, std::string(oid)}, "update family internal ref"));
  return name;
}

// Only the first alternates line counts, with a trailing "\r" dropped. When the file is
// unreadable, not UTF-8 or starts with an empty line, `cmd` stays unchanged and git writes to its
// default object directory. Refs are not redirected: they still go to the repository the command
// runs in.
void LocalGitStorage::write_to_family_of(const fs::path& target, pp::Command& cmd) {
  auto text = read_text(target / "objects" / "info" / "alternates");
  if (!text) return;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  cmd.env("GIT_OBJECT_DIRECTORY", std::string(line));
}

}  // namespace vesk::git::storage
