/*
 * Feeds signed events through SyncManager's ingest step and lets a test inspect what they leave
 * behind. SetUp connects one database, one purgatory and one index both to the write policy and to
 * the handles that ingest passes on, so a test looks at the same state the policy acts on. Helpers
 * sign announcements and states that agree with the configured domain and with the git view
 * prepared for them. Coroutines are run to completion on the shared runner, so each helper call
 * has finished before the next begins.
 */
#pragma once
// The synced-event pipeline over what the server gives it: a temporary LMDB
// store, the real write policy with a real purgatory and git data
// directory, a real local relay, and a refused-events index. The policy
// sits behind a counting wrapper, so a test can see which events reached it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/relay/relay.hpp"
#include "src/git/commands.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/policy/announcement_policy.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "store_support/backends.hpp"
#include "tests/src/git/git_fixture.hpp"

namespace vesk::sync {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProcessResult. Failed comparisons then show the result's label.
inline void PrintTo(const ProcessResult& r, std::ostream* os) { *os << r.hydration_outcome(); }
}  // namespace vesk::sync

namespace pipeline_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::sync::ProcessResult;
using vesk::sync::RejectionCategory;
using vesk::sync::SyncManager;

// Counts, per event id, how often the policy was asked.
class CountingPolicy final : public platform::relay::WritePolicy {
 public:
  explicit CountingPolicy(std::shared_ptr<platform::relay::WritePolicy> inner) : inner_(std::move(inner)) {}
  asio::awaitable<platform::relay::PolicyResult> admit_event(const pn::Event& event,
                                                             const asio::ip::tcp::endpoint& sender) override {
    {
      // The id is noted before the inner policy answers, so refused events count too. The lock
      // ends with this block because holding a mutex across co_await could block other callers
      // while the coroutine is suspended.
      std::lock_guard lk(mu_);
      seen_.push_back(event.id);
    }
    auto answer = co_await inner_->admit_event(event, sender);
    co_return answer;
  }
  std::size_t calls() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // An event asked about twice gives 2, and one settled before the policy gives 0.
  std::size_t calls_for(const pn::EventId& id) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), id));
  }

 private:
  std::shared_ptr<platform::relay::WritePolicy> inner_;
  mutable std::mutex mu_;
  std::vector<pn::EventId> seen_;  // guarded by mu_
};

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config.domain = "relay.test";
    database = store_test::open_store(runner, store_test::Backend::Lmdb, store_dir);
    purgatory = std::make_shared<vesk::purgatory::Purgatory>(git_dir.path.string());
    vesk::nostr::policy::Nip34WritePolicy::Dependencies deps;
    deps.database = database;
    deps.config = config;
    deps.git_data_path = git_dir.path.string();
    // Takes the purgatory by reference, not as a shared pointer; the fixture's own member keeps it
    // alive.
    deps.purgatory = vesk::nostr::policy::PurgatoryHeldEvents::create(*purgatory);
    deps.repository_sync = repository_sync();
    nip34 = vesk::nostr::policy::Nip34WritePolicy::create(std::move(deps));
    index = std::make_shared<vesk::sync::RejectedEventsIndex>(120s, 3600s);
    nip34->set_rejected_events_index(index);
    counting = std::make_shared<CountingPolicy>(nip34);
    // The relay gets the policy without the wrapper, so the counts cover only what comes through
    // handles.policy.
    local_relay = platform::relay::Relay::create(database, nip34);
    // Policy and relay need each other. The relay is created with the policy, so the policy can
    // learn of the relay only afterwards.
    nip34->set_local_relay(local_relay);
    handles.database = database;
    handles.policy = counting;
    handles.local_relay = local_relay;
    handles.index = index;
    handles.purgatory = purgatory;
  }

  // The git-data steps of state acceptance, small: the newest state of a
  // listed key wins, and branches move in views that hold their commits.
  static vesk::git::sync::RepositorySync repository_sync() {
    vesk::git::sync::RepositorySync s;
    // Only a strictly newer state of a listed key beats this one: at 200 it loses to 201 but not
    // to another 200, and states of unlisted keys are ignored.
    s.is_latest_authorized_state = [](const vesk::nostr::events::RepositoryState& state,
                                      const std::vector<std::string>& keys,
                                      const std::vector<vesk::nostr::events::RepositoryState>& states) {
      for (const auto& other : states) {
        if (std::find(keys.begin(), keys.end(), other.event.pubkey.hex()) == keys.end()) continue;
        if (other.event.created_at > state.event.created_at) return false;
      }
      return true;
    };
    // Copies nothing, so a commit has to be in the view already for a branch to move to it.
    s.copy_missing_oids_between_repos = [](const fs::path&, const fs::path&, const auto&) {
      return vesk::git::TextResult<void>{};
    };
    s.align_repository_with_state = [](const fs::path& repo, const vesk::nostr::events::RepositoryState& state) {
      vesk::git::sync::AlignResult result;
      // A branch whose commit the repository lacks is skipped without an error and not counted.
      // HEAD is left as it is.
      for (const auto& b : state.branches)
        if (vesk::git::oid_exists(repo, b.commit) && vesk::git::update_ref(repo, "refs/heads/" + b.name, b.commit))
          ++result.refs_updated;
      return result;
    };
    s.sync_pr_refs_to_tagged_owner_repos = [](const fs::path&, const auto&, const auto&, const auto&, const fs::path&,
                                              const std::string&) { return vesk::git::sync::PrRefSyncResult{}; };
    return s;
  }

  // The time comes from the caller, not the clock. An event id is a hash over key, time, kind,
  // tags and content, so signing the same input twice yields the same id, which is how a test gets
  // a duplicate.
  pn::Event sign(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, pn::Timestamp at = 100,
                 std::string content = "") {
    return *pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).created_at(at).sign(keys);
  }
  // An announcement of "repo" that lists this service.
  pn::Event announcement(const pn::Keys& keys, pn::Timestamp at = 100) {
    // The clone path, npub and then repo.git, mirrors the directory that view_with_commit opens,
    // and the host matches config.domain from SetUp.
    return sign(keys, 30617,
                {{"d", "repo"},
                 {"clone", "https://relay.test/" + pn::encode_npub(keys.public_key()) + "/repo.git"},
                 {"relays", "wss://relay.test"}},
                at);
  }
  pn::Event state(const pn::Keys& keys, const std::string& commit, pn::Timestamp at = 200) {
    return sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", commit}, {"HEAD", "ref: refs/heads/main"}}, at);
  }
  std::string coordinate(const pn::Keys& keys) const { return "30617:" + keys.public_key().hex() + ":repo"; }
  // The announcement's view with one commit in it, made ahead of the event.
  std::string view_with_commit(const pn::Event& announcement) {
    auto parsed = vesk::nostr::events::RepositoryAnnouncement::from_event(announcement);
    // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_TRUE(vesk::nostr::policy::AnnouncementPolicy::ensure_bare_repository(git_dir.path, *parsed).has_value());
    const fs::path view = git_dir.path / parsed->owner_npub() / (parsed->identifier + ".git");
    // Empty input to mktree writes the empty tree. The commit made from it has no parent and no
    // ref pointing at it, so main appears only once a state moves it there.
    auto tree = vesk::testing::git(view, {"mktree"}, std::string());
    return vesk::testing::git(view, {"commit-tree", tree, "-m", "x"});
  }

  ProcessResult ingest(const pn::Event& event, std::string relay = "wss://source.test",
                       std::optional<vesk::sync::IngestHandles> with = std::nullopt) {
    const vesk::sync::IngestHandles h = with ? *with : handles;
    // The lambda captures by reference, which holds because the closure lives until the end of
    // this full expression, and run returns only after the coroutine is done.
    auto result = runner.run([&]() -> asio::awaitable<std::optional<ProcessResult>> {
      auto r = co_await SyncManager::process_event_static(relay, event, h,
                                                          vesk::sync::PersistenceSource::RelaySync);
      co_return r;
    }());
    return *result;
  }
  // A failed lookup also gives false, so false alone does not prove that the event is absent.
  bool stored(const pn::Event& event) {
    auto found = runner.run(database->event_by_id(event.id));
    return found && found->has_value();
  }
  // Writes straight to the database, past the policy, so the counts do not change. A failed ASSERT
  // leaves only this helper, not the calling test.
  void store(const pn::Event& event) {
    auto saved = runner.run(database->save_event(event));
    ASSERT_TRUE(saved && saved->is_success());
  }

  // Members are destroyed in reverse order: handles, relay and policies let go of the database
  // before the temporary directories are removed, and the runner goes last. Keep the directories
  // and the runner declared first.
  store_test::Runner runner;
  store_test::TempDir store_dir;
  vesk::testing::TempDir git_dir;
  vesk::config::Config config;
  corvex::SharedCorvex database;
  std::shared_ptr<vesk::purgatory::Purgatory> purgatory;
  std::shared_ptr<vesk::nostr::policy::Nip34WritePolicy> nip34;
  std::shared_ptr<vesk::sync::RejectedEventsIndex> index;
  std::shared_ptr<CountingPolicy> counting;
  std::shared_ptr<platform::relay::Relay> local_relay;
  vesk::sync::IngestHandles handles;
  pn::Keys alice = pn::Keys::generate();
  pn::Keys bob = pn::Keys::generate();
};

}  // namespace pipeline_test
