/*
 * Lets a test sign repository events, store or admit them, and look at the resulting git refs.
 * SetUp fills the config and calls rebuild, which creates the policy from the shared database,
 * held events and the callbacks of sync(). admit then runs the policy to its answer, and the
 * callbacks it calls on the way move branches and note each aligned repository in `aligned`. A
 * test that changes `config` or `deletion` has to call rebuild again, because a policy gets them
 * when it is created.
 */
#pragma once
// A policy over a real purgatory, an in-memory store and real git views in a
// temporary git data directory. The git-data promotion functions are small
// stand-ins that really copy commits and move branches, so ref outcomes can
// be read back from the views.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/policy/announcement_policy.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/purgatory/purgatory.hpp"
#include "tests/src/git/git_fixture.hpp"

namespace policy_test {

namespace asio = boost::asio;
namespace nostr = platform::nostr;
namespace fs = std::filesystem;
using platform::relay::PolicyAccept;
using platform::relay::PolicyAnswer;
using platform::relay::PolicyResult;

inline void expect_answer(const PolicyResult& r, bool ok, const std::string& prefix, const std::string& message) {
  // ASSERT leaves only this helper, not the calling test. It must come first because std::get
  // throws when the result holds an acceptance.
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(r)) << "accepted, expected " << prefix << ": " << message;
  EXPECT_EQ(std::get<PolicyAnswer>(r).ok, ok);
  EXPECT_EQ(std::get<PolicyAnswer>(r).prefix, prefix);
  EXPECT_EQ(std::get<PolicyAnswer>(r).message, message);
}

inline void expect_accept(const PolicyResult& r) {
  // Prints the answer, so that a failure shows which rule spoke instead of only that the event was
  // not accepted.
  if (auto* answer = std::get_if<PolicyAnswer>(&r))
    ADD_FAILURE() << "expected accept, got " << answer->prefix << ": " << answer->message;
}

class RepositoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be the host that announcement() writes when `lists_service` is true, and must be set
    // before rebuild passes the config on.
    config.domain = "relay.test";
    rebuild();
  }

  // A new policy over the same store, purgatory and views.
  void rebuild() {
    vesk::nostr::policy::Nip34WritePolicy::Dependencies deps;
    deps.database = database;
    deps.config = config;
    deps.git_data_path = root().string();
    deps.purgatory = held;
    deps.repository_sync = sync();
    deps.deletion = deletion;
    policy = vesk::nostr::policy::Nip34WritePolicy::create(std::move(deps));
  }

  vesk::git::sync::RepositorySync sync() {
    vesk::git::sync::RepositorySync s;
    // True unless one of `keys` has a state that wins over the candidate: a later time wins, and
    // at equal times the lower id. With a candidate at 200, a listed maintainer's state at 300
    // makes it false, while one at 300 from an unlisted key is skipped.
    s.is_latest_authorized_state = [](const vesk::nostr::events::RepositoryState& state,
                                      const std::vector<std::string>& keys,
                                      const std::vector<vesk::nostr::events::RepositoryState>& states) {
      for (const auto& other : states) {
        if (std::find(keys.begin(), keys.end(), other.event.pubkey.hex()) == keys.end()) continue;
        const auto& a = other.event;
        const auto& b = state.event;
        // The candidate may itself be in `states`. It does not beat itself, because its time is
        // equal and its id is not lower.
        if (a.created_at > b.created_at || (a.created_at == b.created_at && a.id < b.id)) return false;
      }
      return true;
    };
    s.copy_missing_oids_between_repos = [](const fs::path& source, const fs::path& target,
                                           const vesk::nostr::events::RepositoryState& state) {
      // Fetches by commit id and only what the target lacks, so a commit that no ref of the source
      // points to can still be asked for.
      for (const auto& b : state.branches)
        if (!vesk::git::oid_exists(target, b.commit)) vesk::testing::git(target, {"fetch", "-q", source.string(), b.commit});
      return vesk::git::TextResult<void>{};
    };
    s.align_repository_with_state = [this](const fs::path& repo, const vesk::nostr::events::RepositoryState& state) {
      vesk::git::sync::AlignResult result;
      // A branch moves only when its commit is already in the repository, so the copy has to run
      // before this. Branches with absent commits are passed over and not counted.
      for (const auto& b : state.branches)
        if (vesk::git::oid_exists(repo, b.commit) && vesk::git::update_ref(repo, "refs/heads/" + b.name, b.commit))
          ++result.refs_updated;
      // The runtime has two threads, so the list is guarded. The repository is noted even when no
      // branch moved.
      std::lock_guard lock(mu);
      aligned.push_back(repo);
      return result;
    };
    // Pull request refs are left alone; the policy just gets an empty result.
    s.sync_pr_refs_to_tagged_owner_repos = [](const fs::path&, const auto&, const auto&, const auto&, const fs::path&,
                                              const std::string&) { return vesk::git::sync::PrRefSyncResult{}; };
    return s;
  }

  fs::path root() const { return dir.path; }

  nostr::Event sign(const nostr::Keys& keys, nostr::Kind kind, nostr::Tags tags, nostr::Timestamp at = 100) {
    return *nostr::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  }
  nostr::Event announcement(const nostr::Keys& keys, std::vector<std::string> maintainers = {}, bool lists_service = true,
                            nostr::Timestamp at = 100) {
    // With the other host, neither the clone nor the relays tag names the configured domain, which
    // gives an announcement that does not list this relay.
    const std::string host = lists_service ? "relay.test" : "elsewhere.test";
    nostr::Tags tags{{"d", "repo"},
                     {"clone", "https://" + host + "/" + nostr::encode_npub(keys.public_key()) + "/repo.git"},
                     {"relays", "wss://" + host}};
    if (!maintainers.empty()) {
      // All maintainers go into one tag, as in {"maintainers", key1, key2}. With none given the
      // tag is left out altogether.
      nostr::Tag m{"maintainers"};
      m.insert(m.end(), maintainers.begin(), maintainers.end());
      tags.push_back(std::move(m));
    }
    return sign(keys, 30617, std::move(tags), at);
  }
  // The commit need not exist: 40 times 'e' gives a well-formed state whose objects are absent.
  // The default time of 200 is later than that of an announcement, 100.
  nostr::Event state(const nostr::Keys& keys, const std::string& commit, nostr::Timestamp at = 200) {
    return sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", commit}, {"HEAD", "ref: refs/heads/main"}}, at);
  }
  // Works out the path from the key alone and neither creates the view nor checks that it is
  // there. It is the path create_view returns for the same owner.
  fs::path view(const nostr::Keys& keys) const { return root() / nostr::encode_npub(keys.public_key()) / "repo.git"; }
  // Stores the event as if accepted earlier.
  void store(const nostr::Event& event) {
    // Goes straight to the database, so no policy rule runs and nothing is held or aligned.
    auto saved = rt.block_on(database->save_event(event));
    ASSERT_TRUE(saved.has_value() && saved->is_success());
  }
  bool stored(const nostr::Event& event) {
    // A failed lookup counts as not stored.
    auto status = rt.block_on(database->check_id(event.id));
    return status && *status == corvex::DatabaseEventStatus::Stored;
  }
  // The owner's thin view, created as an accepted announcement would.
  fs::path create_view(const nostr::Event& announcement) {
    // Creates the repository only; the announcement itself is not stored here, so tests call
    // store() as well where the policy has to find it.
    auto parsed = vesk::nostr::events::RepositoryAnnouncement::from_event(announcement);
    EXPECT_TRUE(vesk::nostr::policy::AnnouncementPolicy::ensure_bare_repository(root(), *parsed).has_value());
    return root() / parsed->owner_npub() / (parsed->identifier + ".git");
  }
  // A new commit in the repository (its own objects, not the family's).
  std::string commit_in(const fs::path& repo, const std::string& message = "x") {
    // Empty input to mktree gives the empty tree. The commit on it has no parent and no ref points
    // to it, so a branch has to be moved by the test or by the policy. Two commits made within one
    // second need different messages to get different ids.
    auto tree = vesk::testing::git(repo, {"mktree"}, std::string());
    return vesk::testing::git(repo, {"commit-tree", tree, "-m", message});
  }
  // Loopback with a port other than 0 is an ordinary client; port 0 would mark the event as
  // synced.
  PolicyResult admit(const nostr::Event& e, unsigned short port = 4000) {
    return rt.block_on(policy->admit_event(e, {asio::ip::make_address("127.0.0.1"), port}));
  }

  platform::async::Runtime rt{2};
  vesk::testing::TempDir dir;
  vesk::config::Config config;
  std::shared_ptr<pellam::MemoryDatabase> database =
      std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  // Its path comes from `dir` and `held` is built from it, so these three have to stay in this
  // order.
  vesk::purgatory::Purgatory purgatory{dir.path.string()};
  std::shared_ptr<vesk::nostr::policy::PurgatoryHeldEvents> held =
      vesk::nostr::policy::PurgatoryHeldEvents::create(purgatory);
  std::shared_ptr<vesk::nostr::policy::DeletionService> deletion;  // optional, set before rebuild()
  std::shared_ptr<vesk::nostr::policy::Nip34WritePolicy> policy;
  std::mutex mu;
  std::vector<fs::path> aligned;  // guarded by mu
  nostr::Keys alice = nostr::Keys::generate();
  nostr::Keys bob = nostr::Keys::generate();
};

}  // namespace policy_test
