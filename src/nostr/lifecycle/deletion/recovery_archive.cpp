/*
 * Picks the order in which archives of a repository are preferred and unpacks one with libarchive.
 * Extraction reads entry by entry, checks name and type, rewrites the path to lie below the
 * resolved target directory and streams the data to a disk writer. The first failure ends it and
 * leaves what was already written, so the caller is expected to unpack into a StagingDirectory,
 * whose guard removes the remains.
 */
#include "src/nostr/lifecycle/deletion/recovery_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

namespace vesk::nostr::lifecycle::deletion {

namespace fs = std::filesystem;

namespace {

// The seconds of "<id>-<secs>.tar.gz".
std::optional<std::uint64_t> archive_seconds(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kSuffix = ".tar.gz";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The last dash counts, because an identifier may contain dashes itself: `x/my-repo-1700.tar.gz`
  // gives 1700.
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(dash + 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // The whole remainder must be a number that fits 64 bits. `r-12a.tar.gz` and an overflowing
  // number both give nothing, and such a name sorts as oldest.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return secs;
}

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// The message belongs to the handle that failed, so callers must pass the reader for read errors
// and the writer for write errors.
platform::Result<void> archive_fail(struct archive* a, std::string_view what) {
  const char* detail = archive_error_string(a);
  return platform::fail(std::string(what) + ": " + (detail ? detail : "unknown libarchive error"),
                        platform::ErrorKind::Io);
}

// The entry's name split into components ("." and empty ones dropped), or
// an error for a name that could lead out of the directory.
platform::Result<std::vector<std::string>> entry_components(const char* raw) {
  if (raw == nullptr || *raw == '\0') return platform::fail("archive entry without a name", platform::ErrorKind::InvalidInput);
  std::string_view name(raw);
  if (name.front() == '/')
    return platform::fail("archive entry with an absolute name: " + std::string(name), platform::ErrorKind::InvalidInput);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `r.git//./HEAD` gives `r.git` and `HEAD`. A name such as `./` gives an empty list, which the
  // caller skips as not belonging to the repository.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..")
      return platform::fail("archive entry leading out of its directory: " + std::string(name),
                            platform::ErrorKind::InvalidInput);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::vector<std::string> order_archives_newest_first(std::vector<std::string> paths) {
  // Sorting by name comes first for two reasons: unique only drops neighbouring duplicates, and
  // the stable sort below keeps this order among equal seconds, so `a-5.tar.gz` stays ahead of
  // `b-5.tar.gz`.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return archive_seconds(a) > archive_seconds(b);  // nothing sorts below every number
  });
  return paths;
}

StagingDirectory& StagingDirectory::operator=(StagingDirectory&& o) noexcept {
  // Without this check a self-move would delete the directory it is meant to keep.
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void StagingDirectory::remove() noexcept {
  // The path is empty after a move or an earlier removal, so the destructor can call this again
  // without effect.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

platform::Result<void> extract_repository_archive(const fs::path& archive, const fs::path& into, std::string_view top) {
  // Entries are written at absolute paths below `into`; with its symbolic
  // links resolved, the link check below applies to the entries alone.
  std::error_code ec;
  const fs::path base = fs::canonical(into, ec);
  if (ec) return platform::fail("resolve " + into.string() + ": " + ec.message(), platform::ErrorKind::Io);

  // Both handles are freed by their deleters on each of the returns below.
  std::unique_ptr<struct archive, ReadFree> in(archive_read_new());
  std::unique_ptr<struct archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return platform::fail("libarchive allocation failed");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No ".." and no writing through a symbolic link, whatever the checks
  // above let pass; no owners, no special permission bits, no overwrites.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return archive_fail(in.get(), "open");

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable header, so only worse results end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_fail(in.get(), "read entry");
    // Applied before the top directory is looked at, so a bad name fails the unpacking even in an
    // entry that would be skipped.
    VESK_TRY(auto parts, entry_components(archive_entry_pathname(entry)));
    if (archive_entry_hardlink(entry) != nullptr)
      return platform::fail("archive entry is a hard link: " + std::string(archive_entry_pathname(entry)),
                            platform::ErrorKind::InvalidInput);
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
      return platform::fail(std::string(type == AE_IFLNK ? "archive entry is a symbolic link: "
                                                          : "archive entry is no file or directory: ") +
                                archive_entry_pathname(entry),
                            platform::ErrorKind::InvalidInput);
    // Only the repository's own tree is used.
    if (parts.empty() || parts.front() != top) {
      if (archive_read_data_skip(in.get()) != ARCHIVE_OK) return archive_fail(in.get(), "skip entry");
      continue;
    }
    fs::path destination = base;
    for (const auto& part : parts) destination /= part;
    // The writer takes its target from the entry, so the archived name is replaced. With base
    // `/d/s`, `./r.git//HEAD` is written to `/d/s/r.git/HEAD`.
    archive_entry_copy_pathname(entry, destination.c_str());
    // The archived mode is ignored: an executable hook comes out as a plain 0644 file.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return archive_fail(out.get(), "write entry");
    if (type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return archive_fail(in.get(), "read data");
        // Blocks carry their own offset, so the gaps of a sparse file end up in the right place.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return archive_fail(out.get(), "write data");
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return archive_fail(out.get(), "finish entry");
  }
  // libarchive puts off some work, such as final directory attributes, until the close, so an
  // error can still appear here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_fail(out.get(), "finish");
  return {};
}

}  // namespace vesk::nostr::lifecycle::deletion
