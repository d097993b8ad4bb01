#pragma once
// A git remote on loopback (our own front door with its git route serving
// one repository) and a local git data root to fetch into.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/names.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/git/git_route.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/front_door_server.hpp"

namespace vesk::purgatory::sync::testing {

namespace pn = platform::nostr;
using vesk::testing::TempDir;

// A remote server: one repository with a branch tip and one commit that no
// ref names, served by our git route.
struct Remote {
  TempDir data;
  std::string npub = pn::encode_npub(pn::Keys::generate().public_key());
  std::filesystem::path repo;
  std::string tip, unreferenced;
  std::optional<vesk::testing::FrontDoorServer> served;
  unsigned short port = 0;

  Remote() {
    repo = *git::resolve_repo_path(data.path, npub, "demo");
    std::filesystem::create_directories(repo.parent_path());
    vesk::testing::git(data.path, {"init", "--bare", "--quiet", "--initial-branch=main", repo.string()});
    std::string blob = vesk::testing::git(repo, {"hash-object", "-w", "--stdin"}, std::string("hello\n"));
    std::string tree = vesk::testing::git(repo, {"mktree"}, "100644 blob " + blob + "\thello.txt\n");
    tip = vesk::testing::git(repo, {"commit-tree", tree, "-m", "first"});
    vesk::testing::git(repo, {"update-ref", "refs/heads/main", tip});
    unreferenced = vesk::testing::git(repo, {"commit-tree", tree, "-m", "loose"});

    http::GitRouteContext ctx;
    ctx.git_data_path = data.path;
    auto door = vesk::testing::git_front_door(std::move(ctx));
    door->settings.relay_name = "remote";
    door->settings.service_address = "remote.test";
    served.emplace(door, 2);
    port = served->port;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/demo.git"; }
};

// The local side: a git data root with one owner repository, either a thin
// view of its family or a standalone bare repository.
struct Local {
  TempDir root;
  std::string npub = pn::encode_npub(pn::Keys::generate().public_key());
  std::filesystem::path view;
  std::optional<git::storage::FamilyKey> key;

  explicit Local(bool thin) {
    view = *git::resolve_repo_path(root.path, npub, "demo");
    std::filesystem::create_directories(view.parent_path());
    if (thin) {
      key = *git::storage::FamilyKey::sha1("demo");
      git::storage::LocalGitStorage storage(root.path);
      EXPECT_TRUE(storage.ensure_family(*key).has_value());
      EXPECT_TRUE(storage.create_thin_view(*key, view).has_value());
    } else {
      vesk::testing::git(root.path, {"init", "--bare", "--quiet", view.string()});
    }
  }
  std::filesystem::path family() const { return git::storage::LocalGitStorage(root.path).family_repo_path(*key); }
};

}  // namespace vesk::purgatory::sync::testing
