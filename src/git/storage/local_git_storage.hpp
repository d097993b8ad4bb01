#pragma once
// The git data root: owner views (thin bare repositories) over one shared
// object store ("family") per identifier and object format, under
// .quorl/families/<format>/<identifier>.git. A view borrows its family's
// objects through objects/info/alternates and keeps its own refs, HEAD and
// configuration. Every operation here is blocking (git runs, files change):
// call them from the blocking pool. They take no lock; writers into a family
// hold its write lease (write_lease.hpp).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/process/command.hpp"
#include "src/git/storage/family_key.hpp"

namespace vesk::git::storage {

struct FamilyWriteLease;

inline constexpr std::string_view kRetainedPrefix = "refs/quorl/retained/";
inline constexpr std::string_view kBasesPrefix = "refs/quorl/bases/";

class LocalGitStorage {
 public:
  // A relative root is made absolute against the current directory (or "."
  // when that cannot be determined). Nothing is created on disk.
  explicit LocalGitStorage(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path family_repo_path(const FamilyKey& key) const;
  std::filesystem::path family_objects_path(const FamilyKey& key) const;
  std::filesystem::path storage_version_path() const;

  // Creates the family when it is missing (built beside it and moved into
  // place, so racing creators are fine; it vouches for its refs from the
  // start, git/history.hpp) or checks the object format of an existing one.
  // Returns the family path.
  platform::Result<std::filesystem::path> ensure_family(const FamilyKey& key) const;
  // Creates an empty thin view of the family at `view` (HEAD names main);
  // an existing thin view of the same family is left as it is.
  platform::Result<void> create_thin_view(const FamilyKey& key, const std::filesystem::path& view) const;
  // (Re)writes the view's alternates file and its configuration.
  platform::Result<void> configure_thin_view(const FamilyKey& key, const std::filesystem::path& view) const;
  // True when the view's alternates file names this family's objects (by
  // this path or another that leads to the same directory).
  bool is_thin_view(const FamilyKey& key, const std::filesystem::path& view) const;
  // Keeps `oid` alive in the family under prefix + sha256(label NUL oid);
  // returns the ref name. The object must already be in the family.
  platform::Result<std::string> update_internal_tip(const FamilyKey& key, std::string_view prefix,
                                                    std::string_view label, std::string_view oid) const;
  // Points the object writes of `cmd` (a fetch, an object copy run in the
  // thin view `target`) at the family the view borrows from, by setting
  // GIT_OBJECT_DIRECTORY; a repository without alternates is left alone.
  static void write_to_family_of(const std::filesystem::path& target, platform::process::Command& cmd);

  // The family's write lease: waits (FIFO, without limit) for exclusive
  // write access within this process, then ensures the family exists.
  boost::asio::awaitable<platform::Result<FamilyWriteLease>> write_lease(const FamilyKey& key) const;
  // The same, abandoned when `deadline` passes before the family is free:
  // nothing then (the caller reports it busy); the family check, once
  // started, always runs to its end.
  boost::asio::awaitable<platform::Result<std::optional<FamilyWriteLease>>> try_write_lease_until(
      const FamilyKey& key, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::filesystem::path root_;
};

// The internal ref name for (label, oid) under prefix.
std::string internal_ref_name(std::string_view prefix, std::string_view label, std::string_view oid);

}  // namespace vesk::git::storage
