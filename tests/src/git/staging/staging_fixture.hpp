#pragma once
// A git data root with one family and one owner view over it, and helpers
// that write objects the way a push into the view would (into the view's
// own object store, loose).
#include <filesystem>
#include <fstream>
#include <string>

#include "../git_fixture.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/types.hpp"
#include "src/git/staging/maintenance_request.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::testing {

inline std::string test_npub() {
  auto key = platform::nostr::PublicKey::from_hex("3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
  return platform::nostr::encode_npub(*key);
}

inline std::string event_id(char c) { return std::string(64, c); }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// True when `repo` (with its alternates) can read the object.
inline bool has_object(const std::filesystem::path& repo, const std::string& oid) {
  platform::process::Command cmd("git", {"cat-file", "-e", oid});
  cmd.cwd = repo;
  auto r = platform::process::run_capture(cmd);
  return r && r->status.success();
}

struct StagingRoot {
  TempDir dir;
  std::filesystem::path root;
  vesk::git::storage::LocalGitStorage storage;
  vesk::git::storage::FamilyKey key;
  std::filesystem::path family;
  std::filesystem::path view;

  explicit StagingRoot(std::string identifier = "repo")
      : root(dir.path / "git"),
        storage(root),
        key(*vesk::git::storage::FamilyKey::sha1(identifier)) {
    family = *storage.ensure_family(key);
    view = root / test_npub() / (identifier + ".git");
    auto made = storage.create_thin_view(key, view);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    view = std::filesystem::canonical(view);
    vesk::git::staging::worker::queue().map().clear();
  }

  std::filesystem::path add_view(const std::string& owner_dir) {
    auto v = root / owner_dir / (key.identifier() + ".git");
    auto made = storage.create_thin_view(key, v);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return std::filesystem::canonical(v);
  }

  // A commit written into `repo`'s own objects (loose), with a fresh blob.
  std::string commit_in(const std::filesystem::path& repo, const std::string& text,
                        const std::string& parent = {}) {
    auto blob = git(repo, {"hash-object", "-w", "--stdin"}, text);
    auto tree = git(repo, {"mktree"}, "100644 blob " + blob + "\tfile.txt\n");
    std::vector<std::string> args{"commit-tree", tree, "-m", text};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    return git(repo, args);
  }
};

}  // namespace vesk::testing
