#pragma once
// A git data root with one family ("repo", SHA-1) and an owner view over it,
// objects written straight into the family, and a repair source that stands
// in for the accepted clone URLs.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../git_fixture.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/integrity/family_repair_source.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::testing {

struct FamilyRoot {
  TempDir dir;
  std::filesystem::path root = dir.path / "git";
  git::storage::LocalGitStorage storage{root};
  git::storage::FamilyKey key = *git::storage::FamilyKey::sha1("repo");
  std::filesystem::path family;
  std::filesystem::path view;
  platform::nostr::PublicKey owner = platform::nostr::Keys::generate().public_key();

  FamilyRoot() {
    family = *storage.ensure_family(key);
    view = root / platform::nostr::encode_npub(owner) / "repo.git";
    auto made = storage.create_thin_view(key, view);
    EXPECT_TRUE(made) << made.error().report();
  }

  // A commit (with its tree and blob) written into `repo`'s objects.
  static std::string make_commit(const std::filesystem::path& repo, const std::string& text) {
    auto blob = git(repo, {"hash-object", "-w", "--stdin"}, text + "\n");
    auto tree = git(repo, {"mktree"}, "100644 blob " + blob + "\tfile.txt\n");
    return git(repo, {"commit-tree", tree, "-m", text});
  }
};

// Copies the loose objects of `origin` into the target's family when asked
// for a URL it knows; every other URL fails.
struct CopyingRepairSource : git::integrity::FamilyRepairSource {
  std::vector<std::string> urls;
  std::map<std::string, std::filesystem::path> origins;  // url -> repository
  std::filesystem::path family_objects;
  std::vector<std::string> fetched_from;
  std::vector<std::string> asked;  // the ids of the last fetch

  boost::asio::awaitable<platform::Result<std::vector<std::string>>> fetch_missing_oids(
      std::filesystem::path, std::string url, std::vector<std::string> oids) override {
    fetched_from.push_back(url);
    asked = oids;
    auto it = origins.find(url);
    if (it == origins.end()) co_return platform::fail("connection refused");
    std::filesystem::copy(it->second / "objects", family_objects,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    co_return oids;
  }
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> accepted_clone_urls(std::string) override {
    co_return urls;
  }
};

template <class T>
T block_on(boost::asio::awaitable<T> task) {
  platform::async::Runtime rt(2);
  return rt.block_on(std::move(task));
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vesk::testing

namespace vesk::testing {
// The fixture's git, under a name that code inside vesk::git can call.
inline std::string git_out(const std::filesystem::path& dir, std::vector<std::string> args) {
  return git(dir, std::move(args));
}
inline std::string slurp_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace vesk::testing
