/*
 * Gives each deletion test a fresh world: two key pairs, stores, a temporary git directory and a
 * service wired to all of them. Tests put signed events into the main store, call handle() or the
 * service's policy, and then read the result back through stored(), records_for() and the file
 * system. The service shares the stores with the fixture, so a test can inspect them or make them
 * fail after the service has been built.
 */
#pragma once
// A deletion service over in-memory stores and a real git data directory
// with thin views, as the server builds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/quorl06/receive.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_config.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/faulty_store.hpp"

namespace vesk::testing {

class DeletionFixture : public ::testing::Test {
 protected:
  using Event = platform::nostr::Event;
  using Keys = platform::nostr::Keys;

  void SetUp() override {
    std::filesystem::create_directories(git_root);
    rebuild();
  }
  // The service takes its configuration and stores at creation, so a test that replaces one of
  // these members has to call this again before it counts. Events already stored survive, as the
  // same stores are passed on; the repository locks are new.
  void rebuild() {
    nostr::lifecycle::deletion::DeletionContext context;
    context.config = config;
    context.database = store;
    context.tombstones = tombstones;
    context.purgatory = purgatory;
    context.holding = holding;
    context.history = history;
    context.repository_lifecycle = nostr::lifecycle::RepositoryLifecycleLocks::in_memory();
    context.git_data_path = git_root;
    context.prs_locks = prs_locks;
    service = nostr::lifecycle::deletion::DeletionService::create(std::move(context));
  }

  // The time is always passed in, never read from a clock, so tests can place events exactly
  // before or after a cutoff.
  static Event sign(const Keys& keys, platform::nostr::Kind kind, platform::nostr::Tags tags,
                    platform::nostr::Timestamp at) {
    return *platform::nostr::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  }
  Event announcement(const Keys& owner, const std::string& id, platform::nostr::Timestamp at = 100) {
    // The host must equal the domain in deletion_config(), so that the announcement lists this
    // service as a place to clone from.
    return sign(owner, 30617, {{"d", id}, {"clone", "https://relay.test/" + npub(owner) + "/" + id + ".git"}}, at);
  }
  Event state(const Keys& author, const std::string& id, const std::string& commit, platform::nostr::Timestamp at) {
    return sign(author, 30618, {{"d", id}, {"refs/heads/main", commit}, {"HEAD", "ref: refs/heads/main"}}, at);
  }
  static std::string npub(const Keys& keys) { return platform::nostr::encode_npub(keys.public_key()); }

  void put(const Event& e) {
    auto saved = rt.block_on(store->save_event(e));
    // ASSERT in a helper leaves only the helper: the calling test is marked as failed but runs on.
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }
  bool stored(const Event& e) {
    auto found = rt.block_on(store->event_by_id(e.id));
    // A failed lookup gives false just as a missing event does.
    return found && found->has_value();
  }
  // The holding records (kind 9905) of the store, by the id they hold.
  std::vector<Event> records_for(const Event& held) {
    auto all = rt.block_on(holding->records());
    std::vector<Event> out;
    // A failed read also ends as an empty list.
    if (!all) return out;
    for (auto& r : *all)
      if (nostr::lifecycle::HoldingStore::parse_archived_event_id(r) == held.id) out.push_back(r);
    return out;
  }
  // "accept" or "prefix: message".
  std::string handle(const Event& request) {
    auto r = rt.block_on(service->handle_deletion(request));
    // Only a PolicyAnswer is turned into text; whatever else the result holds counts as
    // acceptance.
    if (auto* a = std::get_if<platform::relay::PolicyAnswer>(&r)) return a->prefix + ": " + a->message;
    return "accept";
  }

  std::filesystem::path view_path(const Keys& owner, const std::string& id) {
    return git_root / npub(owner) / (id + ".git");
  }
  // A thin view of the identifier's family with one commit per message on
  // main (each the child of the one before); returns the commits.
  std::vector<std::string> make_view(const Keys& owner, const std::string& id,
                                     std::vector<std::string> messages = {"first"}) {
    auto path = view_path(owner, id);
    // The key comes from the identifier alone, so alice's "repo" and bob's "repo" belong to the
    // same family.
    auto key = git::storage::FamilyKey::sha1(id);
    EXPECT_TRUE(key.has_value());
    auto made = storage.create_thin_view(*key, path);
    EXPECT_TRUE(made.has_value()) << made.error().display();
    std::vector<std::string> commits;
    for (const auto& message : messages) {
      auto blob = git(path, {"hash-object", "-w", "--stdin"}, message + "\n");
      // This is mktree's input format: mode, type, id, a tab, then the name. Building commits from
      // plumbing commands needs no work tree.
      auto tree = git(path, {"mktree"}, "100644 blob " + blob + "\tfile.txt\n");
      std::vector<std::string> args{"commit-tree", tree, "-m", message};
      // The first commit has no parent. With {"a", "b"} the second gets "-p" and the first's id,
      // and main ends up at the second.
      if (!commits.empty()) args.insert(args.end(), {"-p", commits.back()});
      commits.push_back(git(path, args));
    }
    // Without messages there is no commit to point at, so main is not created and the returned
    // list is empty.
    if (!commits.empty()) git(path, {"update-ref", "refs/heads/main", commits.back()});
    return commits;
  }

  platform::async::Runtime rt{2};
  TempDir dir;
  // The order of these members matters: they are initialised from top to bottom, and storage and
  // holding are built from git_root, which is built from dir. On the way down the service goes
  // before the stores, and the runtime goes last.
  std::filesystem::path git_root = dir.path / "git";
  git::storage::LocalGitStorage storage{git_root};
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>(nostr::lifecycle::in_memory_database());
  // A database apart from the main one, so that a test can make holding fail while the main store
  // keeps working.
  std::shared_ptr<FaultyStore> holding_db = std::make_shared<FaultyStore>(nostr::lifecycle::in_memory_database());
  std::shared_ptr<nostr::lifecycle::HoldingStore> holding = std::make_shared<nostr::lifecycle::HoldingStore>(
      holding_db, Keys::generate(), git_root / ".archive");
  std::shared_ptr<nostr::lifecycle::ReplaceableHistoryStore> history =
      std::make_shared<nostr::lifecycle::ReplaceableHistoryStore>(nostr::lifecycle::ReplaceableHistoryStore::in_memory());
  std::shared_ptr<quorl06::PrsRepoLocks> prs_locks = quorl06::receive::new_repo_init_locks();
  std::shared_ptr<nostr::lifecycle::Tombstones> tombstones =
      std::make_shared<nostr::lifecycle::Tombstones>(nostr::lifecycle::Tombstones::in_memory());
  std::shared_ptr<nostr::policy::HeldEvents> purgatory;  // none unless a test sets one
  config::Config config = deletion_config();
  std::shared_ptr<nostr::lifecycle::deletion::DeletionService> service;
  Keys alice = Keys::generate();
  Keys bob = Keys::generate();
};

}  // namespace vesk::testing
