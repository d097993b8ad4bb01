#include "src/git/staging/view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/base/encoding.hpp"
#include "src/git/ids.hpp"
#include "src/git/staging/fs_errors.hpp"
#include "src/git/staging/git_runner.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::git::staging {

namespace fs = std::filesystem;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// Whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error(std::strerror(errno), platform::ErrorKind::Io).context("read " + p.string()));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error(std::strerror(e), platform::ErrorKind::Io).context("read " + p.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// `p` relative to `base` when it lies inside it (both canonical).
std::optional<fs::path> inside(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi) {
    if (bi->empty()) continue;
    if (pi == p.end() || *pi != *bi) return std::nullopt;
    ++pi;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) rel /= *pi;
  return rel;
}

// The parent the way a path library without trailing separators sees it:
// none for "" and "/", "" for a single relative name.
std::optional<fs::path> up(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// Empty components (from "a//b" or a trailing "/") dropped.
fs::path without_empty_components(const fs::path& p) {
  fs::path out;
  for (const auto& part : p)
    if (!part.empty()) out /= part;
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (;;) {
    while (ai != a.end() && ai->empty()) ++ai;
    while (bi != b.end() && bi->empty()) ++bi;
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai;
    ++bi;
  }
}

fs::path registry_dir(const storage::LocalGitStorage& storage) { return storage.root() / ".quorl" / "staging"; }

Result<std::optional<View>> View::resolve(const fs::path& view_path) {
  std::error_code ec;
  fs::path view = fs::canonical(view_path, ec);
  if (ec) return fail(fs_error(ec, "canonicalize").context("resolve view " + view_path.string()));

  VESK_TRY(auto text, read_file(view / "objects" / "info" / "alternates"));
  if (!text) return std::optional<View>{};
  if (text->empty()) return fail("empty family alternate");
  std::string_view line(*text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  fs::path alternate = without_empty_components(fs::path(std::string(line)));
  auto family_parent = up(alternate);
  if (!family_parent) return fail("family repository");
  fs::path family_repo = *family_parent;
  fs::path root = family_repo;
  for (int i = 0; i < 4; ++i) {
    auto next = up(root);
    if (!next) return fail("family storage root");
    root = *next;
  }

  std::string name = family_repo.filename().string();
  if (name.size() < 4 || !name.ends_with(".git") || platform::process::lossy_utf8(name) != name)
    return fail("family identifier");
  std::string identifier = name.substr(0, name.size() - 4);

  std::string format_dir = family_repo.parent_path().filename().string();
  std::optional<storage::ObjectFormat> format;
  if (format_dir == "sha1") format = storage::ObjectFormat::Sha1;
  else if (format_dir == "sha256") format = storage::ObjectFormat::Sha256;
  else return fail("unsupported alternate for staging: " + view.string());

  storage::LocalGitStorage storage(root);
  VESK_TRY(auto key, storage::FamilyKey::make(*format, identifier));
  if (!same_path(storage.family_objects_path(key), alternate))
    return fail("unsupported alternate for staging: " + view.string());

  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(fs_error(ec, "canonicalize " + root.string()));
  auto rel = inside(view, canonical_root);
  if (!rel || rel->empty()) return fail("view outside Git storage");

  auto digest = platform::sha256(rel->string());
  fs::path record = registry_dir(storage) / (platform::hex_encode(std::span<const std::uint8_t>(digest)) + ".json");
  return std::optional<View>(View{std::move(view), std::move(storage), std::move(key), std::move(record)});
}

Result<fs::path> View::relative_path() const {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(storage.root(), ec);
  if (ec) return fail(fs_error(ec, "canonicalize " + storage.root().string()));
  auto rel = inside(view, canonical_root);
  if (!rel || rel->empty()) return fail("view outside Git storage");
  return *rel;
}

Result<std::optional<Record>> View::load() const {
  VESK_TRY(auto text, read_file(record));
  if (!text) return std::optional<Record>{};
  auto parsed = parse_record(*text);
  if (!parsed) return fail(std::move(parsed).error().context("parse staging record " + record.string()));
  return std::optional<Record>(std::move(*parsed));
}

Result<void> View::save(const Record& r) const {
  fs::path dir = record.parent_path();
  if (dir.empty()) return fail("staging registry");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fs_error(ec, "create " + dir.string()));
  VESK_TRY(auto text, serialize_record(r));
  return atomic_file::write(record, std::string_view(text));
}

Result<void> View::unregister(const fs::path& record) {
  std::error_code ec;
  bool removed = fs::remove(record, ec);
  if (ec) return fail(fs_error(ec, "remove " + record.string()));
  if (!removed) return {};
  fs::path dir = record.parent_path();
  if (dir.empty()) return fail("staging registry");
  return fsync_dir(dir);
}

bool is_staged(const fs::path& view_path) {
  auto v = View::resolve(view_path);
  if (!v || !*v) return false;
  std::error_code ec;
  return fs::is_regular_file((*v)->record, ec);
}

bool owes_history(const fs::path& view_path) {
  auto v = View::resolve(view_path);
  if (!v) return true;
  if (!*v) return false;
  auto r = (*v)->load();
  if (!r) return true;
  if (!*r) return false;
  return !(*r)->owed.empty();
}

bool holds_history(const fs::path& view_path, std::string_view oid) {
  if (!is_object_id(oid)) return false;
  if (!is_staged(view_path)) return false;
  auto out = spawn_git(view_path,
                       {"rev-list", "--objects", "--missing=error", std::string(oid), "--not", "--alternate-refs"}, {},
                       StdoutMode::Discard);
  return out && out->status.success();
}

}  // namespace vesk::git::staging
