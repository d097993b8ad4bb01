// Repository archives: before an announcement is deleted its live
// repository directory is packed into <git>/.archive/<npub>/<id>-<secs>.tar.gz
// (one top directory "<id>.git"), so that the repository can be restored.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/names.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::archival";

// Whether `path` lies below `root`, component by component, without a "."
// or ".." after the root's components. Touches no file.
bool lies_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing "/" of root
    if (p == path.end() || *r != *p) return false;
  }
  if (p == path.end()) return false;
  for (; p != path.end(); ++p)
    if (*p == ".." || *p == "." || p->empty()) return false;
  return true;
}

platform::Result<void> sys_fail(std::string what) {
  return platform::fail(what + ": " + std::strerror(errno), platform::ErrorKind::Io);
}

// One archive being written: the tar writer over the gzip filter over an
// open file descriptor, and the disk reader that fills entry metadata.
class TarGzWriter {
 public:
  explicit TarGzWriter(int fd) : fd_(fd), out_(archive_write_new()), disk_(archive_read_disk_new()) {}
  ~TarGzWriter() {
    if (out_) archive_write_free(out_);
    if (disk_) archive_read_free(disk_);
  }
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  platform::Result<void> open() {
    if (!out_ || !disk_) return platform::fail("libarchive allocation failed");
    // Level 6, and a header without file name or modification time, so the
    // same tree always gives the same bytes.
    if (archive_write_add_filter_gzip(out_) != ARCHIVE_OK ||
        archive_write_set_filter_option(out_, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_filter_option(out_, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(out_) != ARCHIVE_OK || archive_write_open_fd(out_, fd_) != ARCHIVE_OK)
      return write_error("open archive");
    // Symbolic links are followed: a link is stored as what it points to.
    archive_read_disk_set_symlink_logical(disk_);
    archive_read_disk_set_standard_lookup(disk_);
    return {};
  }

  // `source` and everything below it, as `name` and `name/...`.
  platform::Result<void> append_tree(const fs::path& source, const std::string& name) {
    std::set<std::pair<dev_t, ino_t>> visited;
    return append(source, name, visited);
  }

  platform::Result<void> finish() {
    if (archive_write_close(out_) != ARCHIVE_OK) return write_error("finish archive");
    return {};
  }

 private:
  platform::Result<void> write_error(std::string what) {
    const char* detail = archive_error_string(out_);
    return platform::fail(what + ": " + (detail ? detail : "unknown libarchive error"), platform::ErrorKind::Io);
  }

  platform::Result<void> append(const fs::path& source, const std::string& name,
                                std::set<std::pair<dev_t, ino_t>>& visited) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return sys_fail("stat " + source.string());
    struct archive_entry* entry = archive_entry_new();
    if (!entry) return platform::fail("libarchive allocation failed");
    archive_entry_copy_sourcepath(entry, source.c_str());
    archive_entry_copy_pathname(entry, name.c_str());
    int rc = archive_read_disk_entry_from_file(disk_, entry, -1, &st);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* detail = archive_error_string(disk_);
      archive_entry_free(entry);
      return platform::fail("read metadata of " + source.string() + ": " + (detail ? detail : "unknown error"),
                            platform::ErrorKind::Io);
    }
    archive_entry_copy_pathname(entry, name.c_str());
    rc = archive_write_header(out_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return write_error("write header of " + name);

    if (S_ISREG(st.st_mode)) return append_data(source, name);
    if (!S_ISDIR(st.st_mode)) return {};
    // A followed link back up the tree would never end.
    if (!visited.emplace(st.st_dev, st.st_ino).second)
      return platform::fail("directory cycle at " + source.string(), platform::ErrorKind::Io);
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path());
    if (ec) return platform::fail("list " + source.string() + ": " + ec.message(), platform::ErrorKind::Io);
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
      VESK_TRY_VOID(append(child, name + "/" + child.filename().string(), visited));
    visited.erase({st.st_dev, st.st_ino});
    return {};
  }

  platform::Result<void> append_data(const fs::path& source, const std::string& name) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return sys_fail("open " + source.string());
    char buffer[64 * 1024];
    platform::Result<void> result;
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = sys_fail("read " + source.string());
        break;
      }
      if (n == 0) break;
      if (archive_write_data(out_, buffer, static_cast<std::size_t>(n)) != n) {
        result = write_error("write data of " + name);
        break;
      }
    }
    ::close(in);
    return result;
  }

  int fd_;
  struct archive* out_;
  struct archive* disk_;
};

// Writes the archive at `temporary`, makes it durable, renames it onto
// `final_path` and makes the rename durable.
platform::Result<void> write_archive(const fs::path& repo, const std::string& top, const fs::path& temporary,
                                     const fs::path& final_path) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sys_fail("create " + temporary.string());
  platform::Result<void> written = [&]() -> platform::Result<void> {
    TarGzWriter writer(fd);
    VESK_TRY_VOID(writer.open());
    VESK_TRY_VOID(writer.append_tree(repo, top));
    VESK_TRY_VOID(writer.finish());
    // The live repository goes once this returns: the archive must be on
    // disk before the rename makes it the archive.
    if (::fsync(fd) != 0) return sys_fail("fsync " + temporary.string());
    return {};
  }();
  if (::close(fd) != 0 && written) written = sys_fail("close " + temporary.string());
  VESK_TRY_VOID(std::move(written));
  std::error_code ec;
  fs::rename(temporary, final_path, ec);
  if (ec) return platform::fail("rename onto " + final_path.string() + ": " + ec.message(), platform::ErrorKind::Io);
  return atomic_file::sync_directory(final_path.parent_path());
}

// Creates `dir` and its missing parents below `root`, making each new entry
// durable in its parent.
platform::Result<void> create_durable_directories(const fs::path& root, const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; p != root && !p.empty() && !fs::exists(p, ec); p = p.parent_path()) missing.push_back(p);
  fs::create_directories(dir, ec);
  if (ec) return platform::fail(ec.message(), platform::ErrorKind::Io);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    VESK_TRY_VOID(atomic_file::sync_directory(it->parent_path()));
  return {};
}

}  // namespace

DeletionPolicy::DeletionPolicy(DeletionContext context)
    : context_(std::move(context)), git_root_(context_.git_root()), service_address_(context_.config.service_address()) {}

std::optional<std::string> identifier_from_event(const pn::Event& event) {
  auto d = tag_value(event, "d");
  if (!d) return std::nullopt;
  return std::string(*d);
}

std::string DeletionPolicy::owner_directory_component(const pn::PublicKey& owner) { return pn::encode_npub(owner); }

std::string DeletionPolicy::announcement_address_of(const pn::Event& announcement) {
  return "30617:" + announcement.pubkey.hex() + ":" + identifier_from_event(announcement).value_or("");
}

bool DeletionPolicy::is_announcement_coordinate_for_author(std::string_view coordinate, const pn::PublicKey& author) {
  auto first = coordinate.find(':');
  if (first == std::string_view::npos) return false;
  auto second = coordinate.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  return coordinate.substr(0, first) == "30617" && coordinate.substr(first + 1, second - first - 1) == author.hex();
}

std::optional<fs::path> DeletionPolicy::repo_path_for_owner_and_identifier(std::string_view owner,
                                                                           std::string_view identifier) const {
  auto path = git::resolve_repo_path(git_root_, owner, identifier);
  if (!path || !lies_below(git_root_, *path)) return std::nullopt;
  return path;
}

bool DeletionPolicy::repo_exists_for_owner_and_identifier(std::string_view owner, std::string_view identifier) const {
  auto path = repo_path_for_owner_and_identifier(owner, identifier);
  if (!path) return false;
  std::error_code ec;
  return fs::is_directory(*path, ec) && !ec;
}

std::optional<fs::path> DeletionPolicy::archive_output_path(std::string_view owner, std::string_view identifier,
                                                            std::uint64_t secs) const {
  if (!git::validate_repository_coordinate(owner, identifier)) return std::nullopt;
  const auto root = git_root_ / ".archive";
  auto path = root / std::string(owner) / (std::string(identifier) + "-" + std::to_string(secs) + ".tar.gz");
  if (!lies_below(root, path)) return std::nullopt;
  return path;
}

asio::awaitable<std::optional<ArchiveRecord>> DeletionPolicy::ensure_repo_archive(std::string owner,
                                                                                  std::string identifier,
                                                                                  std::uint64_t secs) const {
  auto repo = repo_path_for_owner_and_identifier(owner, identifier);
  if (!repo || !repo_exists_for_owner_and_identifier(owner, identifier)) {
    VESK_LOG_DEBUG(kTarget, "No on-disk git repository found for announcement deletion; skipping archive creation",
                   platform::log::field("owner", owner), platform::log::field("identifier", identifier),
                   platform::log::field("path", repo ? repo->string() : std::string()));
    co_return std::nullopt;
  }
  auto archive = archive_output_path(owner, identifier, secs);
  if (!archive) co_return std::nullopt;
  std::string relative = owner + "/" + identifier + "-" + std::to_string(secs) + ".tar.gz";

  struct Attempt {
    enum class Step { Reused, Created, DirectoryFailed, WriteFailed } step = Step::Created;
    std::string error;
  };
  auto job = [repo = *repo, archive = *archive, root = git_root_, top = identifier + ".git"]() -> Attempt {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(archive, ec))) return {Attempt::Step::Reused, {}};
    if (auto made = create_durable_directories(root, archive.parent_path()); !made)
      return {Attempt::Step::DirectoryFailed, made.error().display()};
    auto temporary = archive;
    temporary.replace_extension(kArchiveTemporarySuffix);
    if (auto written = write_archive(repo, top, temporary, archive); !written) {
      fs::remove(temporary, ec);
      return {Attempt::Step::WriteFailed, written.error().display()};
    }
    return {Attempt::Step::Created, {}};
  };
  // The view's files are read under its family's lease, so that no
  // compaction or object copy changes them halfway.
  auto attempted = co_await git::sync::run_under_family_lease(*repo, std::move(job));
  Attempt attempt = attempted ? std::move(*attempted) : Attempt{Attempt::Step::WriteFailed, attempted.error().display()};
  switch (attempt.step) {
    case Attempt::Step::Reused:
    case Attempt::Step::Created: co_return ArchiveRecord{std::move(relative), pn::now()};
    case Attempt::Step::DirectoryFailed:
      VESK_LOG_WARN(kTarget, "Failed to create archive directory", platform::log::field("owner", owner),
                    platform::log::field("identifier", identifier),
                    platform::log::field("path", archive->parent_path().string()),
                    platform::log::field("error", attempt.error));
      co_return std::nullopt;
    case Attempt::Step::WriteFailed:
      VESK_LOG_WARN(kTarget, "Failed to archive git repository for deletion", platform::log::field("owner", owner),
                    platform::log::field("identifier", identifier), platform::log::field("repo", repo->string()),
                    platform::log::field("archive", archive->string()), platform::log::field("error", attempt.error));
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace vesk::nostr::lifecycle::deletion
