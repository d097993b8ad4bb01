#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/timer.hpp"
#include "src/git/commands.hpp"
#include "src/git/staging/promote.hpp"
#include "src/git/staging/registry_scan.hpp"
#include "src/git/staging/stage.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/staging/worker.hpp"
#include "src/git/storage/write_lease.hpp"
#include "src/purgatory/upload_recovery.hpp"
#include "staging_fixture.hpp"

using namespace vesk::git::staging;
using namespace vesk::testing;
namespace fs = std::filesystem;
namespace storage = vesk::git::storage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A runtime per task: a Runtime runs one top-level task.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  platform::async::Runtime rt(2);
  return rt.block_on(std::move(task));
}

// The lease as an optional, which the runtime can hand back from a coroutine.
boost::asio::awaitable<std::optional<storage::FamilyWriteLease>> take_lease(const StagingRoot& s) {
  auto l = co_await s.storage.write_lease(s.key);
  if (!l) co_return std::nullopt;
  co_return std::move(*l);
}

std::size_t queued() { return worker::queue().map().size(); }

std::optional<worker::QueueEntry> entry_for(const fs::path& view) {
  auto q = worker::queue();
  auto it = q->find(view);
  if (it == q->end()) return std::nullopt;
  return it->second;
}

struct CleanupCalls : vesk::git::staging::PrsRepoCleanup {
  std::vector<fs::path> views;
  boost::asio::awaitable<void> remove_prs_repo_if_empty(const fs::path&, const fs::path& view) override {
    views.push_back(view);
    co_return;
  }
};

struct PlaceholderCalls : vesk::purgatory::UploadPlaceholderRecovery {
  struct Call {
    fs::path repository;
    std::string event_id, commit;
    std::chrono::system_clock::time_point expires_at;
  };
  std::vector<Call> calls;
  platform::Result<void> recover_upload_placeholder(const fs::path& repository, std::string_view event_id,
                                                    std::string_view commit,
                                                    std::chrono::system_clock::time_point expires_at) override {
    calls.push_back(Call{repository, std::string(event_id), std::string(commit), expires_at});
    return {};
  }
};

}  // namespace

TEST(MaintenanceQueue, OnlyStagedViewsAndOneEntryPerView) {
  StagingRoot s;
  worker::request_maintenance(s.view);
  worker::request_maintenance(s.dir.path / "missing.git");
  EXPECT_EQ(queued(), 0u);

  ASSERT_TRUE(stage_upload(s.view, {}, {}));
  worker::request_maintenance(s.view);
  worker::request_maintenance(s.view);
  EXPECT_EQ(queued(), 1u);
  auto e = entry_for(s.view);
  ASSERT_TRUE(e);
  EXPECT_LE(e->due, Clock::now());
  EXPECT_EQ(e->retry_delay, Clock::duration(1s));
}

TEST(MaintenanceQueue, RetryDelayDoublesUpToFiveMinutes) {
  struct Case {
    std::chrono::seconds now, next;
  };
  for (const Case& c : {Case{1s, 2s}, Case{2s, 4s}, Case{128s, 256s}, Case{256s, 300s}, Case{300s, 300s}})
    EXPECT_EQ(worker::next_retry_delay(c.now), Clock::duration(c.next)) << c.now.count();
}

TEST(MaintenanceWorker, BusyFamilyRetriesLaterAndAFreeOneCompacts) {
  StagingRoot s;
  auto own = s.commit_in(s.view, "before staging");
  ASSERT_TRUE(stage_upload(s.view, {}, {}));
  auto root = fs::canonical(s.root);

  // A push holds the family for longer than the worker waits.
  auto lease = block_on(take_lease(s));
  ASSERT_TRUE(lease);
  worker::request_maintenance(s.view);
  auto started = Clock::now();
  auto earliest = block_on(worker::maintain_due(s.storage, root, nullptr));
  EXPECT_GE(Clock::now() - started, worker::kLeaseWait);
  auto e = entry_for(s.view);
  ASSERT_TRUE(e);
  EXPECT_GT(e->due, Clock::now() + 500ms);
  EXPECT_LE(e->due, Clock::now() + 1s);
  EXPECT_EQ(e->retry_delay, Clock::duration(2s));
  ASSERT_TRUE(earliest);
  EXPECT_EQ(*earliest, e->due);
  EXPECT_TRUE(is_staged(s.view));

  // A fresh request is due at once and starts the delays over.
  { auto release = std::move(*lease); }
  worker::request_maintenance(s.view);
  auto cleanup = std::make_shared<CleanupCalls>();
  earliest = block_on(worker::maintain_due(s.storage, root, cleanup));
  EXPECT_FALSE(earliest);
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(is_staged(s.view));
  EXPECT_EQ(cleanup->views, std::vector<fs::path>{s.view});
  EXPECT_TRUE(has_object(s.family, own));
}

TEST(MaintenanceWorker, EntriesOutsideTheRootAreDropped) {
  StagingRoot s;
  worker::queue().map()[s.dir.path / "elsewhere"] = worker::QueueEntry{Clock::now() + 1h, 1s};
  auto earliest = block_on(worker::maintain_due(s.storage, fs::canonical(s.root), nullptr));
  EXPECT_FALSE(earliest);
  EXPECT_EQ(queued(), 0u);
}

TEST(StagingRecovery, CrashBetweenRegistryWriteAndPromotionIsRepairedAtStart) {
  StagingRoot s;
  // The push was staged with a signed tip and git wrote its objects, then the
  // process died before settling.
  ASSERT_TRUE(stage_upload(s.view, {Tip::make("refs/heads/main", std::string(40, '0'))}, {}));
  auto tip = s.commit_in(s.view, "signed");
  ASSERT_TRUE(vesk::git::update_ref(s.view, "refs/heads/main", tip));
  {
    auto view = **View::resolve(s.view);
    auto record = **view.load();
    record.owed = {Tip::make("refs/heads/main", tip)};
    ASSERT_TRUE(view.save(record));
  }
  ASSERT_FALSE(has_object(s.family, tip));
  worker::queue().map().clear();

  // A record whose view was deleted meanwhile.
  auto gone = s.add_view("npub1gone");
  ASSERT_TRUE(stage_upload(gone, {}, {}));
  auto gone_record = (**View::resolve(gone)).record;
  fs::remove_all(gone);

  ASSERT_TRUE(worker::recover(s.storage));
  EXPECT_FALSE(fs::exists(gone_record));
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(entry_for(s.view));

  auto earliest = block_on(worker::maintain_due(s.storage, fs::canonical(s.root), nullptr));
  EXPECT_FALSE(earliest);
  EXPECT_TRUE(has_object(s.family, tip));
  EXPECT_TRUE(vesk::git::get_ref_commit(s.family, storage::internal_ref_name(storage::kRetainedPrefix,
                                                                             "refs/heads/main", tip)));
  EXPECT_FALSE(is_staged(s.view));
  EXPECT_FALSE(*has_local_objects(**View::resolve(s.view)));
}

TEST(StagingRecovery, PendingUploadsGetFreshExpiryAndPlaceholders) {
  StagingRoot s;
  std::string ref = "refs/nostr/" + event_id('f');
  auto tip = s.commit_in(s.view, "pr");
  ASSERT_TRUE(stage_upload(s.view, {}, {Tip::make(ref, tip)}));
  auto view = **View::resolve(s.view);
  auto record = **view.load();
  record.pending[0].expires_at = std::chrono::system_clock::now() - 1h;  // expired while down
  ASSERT_TRUE(view.save(record));

  // Records that must be left alone: a view path that escapes, one whose
  // file name does not match its view, one whose view is gone.
  auto reg = registry_dir(view.storage);
  spit(reg / "escape.json", R"({"view":"../outside/repo.git"})");
  spit(reg / "misnamed.json", slurp(view.record));
  spit(reg / "vanished.json", R"({"view":"npub1vanished/repo.git"})");

  PlaceholderCalls purgatory;
  auto counts = recover_pending_uploads(s.storage, purgatory);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->failed, 2u);
  EXPECT_EQ(counts->uploads, 1u);
  ASSERT_EQ(purgatory.calls.size(), 1u);
  EXPECT_EQ(purgatory.calls[0].repository, s.view);
  EXPECT_EQ(purgatory.calls[0].event_id, event_id('f'));
  EXPECT_EQ(purgatory.calls[0].commit, tip);
  auto after = **view.load();
  EXPECT_GT(after.pending[0].expires_at, std::chrono::system_clock::now() + 1790s);
  EXPECT_EQ(purgatory.calls[0].expires_at, after.pending[0].expires_at);
  EXPECT_EQ(slurp(reg / "escape.json"), R"({"view":"../outside/repo.git"})");
  EXPECT_TRUE(fs::exists(reg / "misnamed.json"));

  auto escape = plain_view_path("../outside/repo.git", "invalid staging view path");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "invalid staging view path");
  EXPECT_FALSE(plain_view_path("/abs/repo.git", "x"));
  EXPECT_FALSE(plain_view_path("", "x"));
  EXPECT_EQ(*plain_view_path("a/b.git", "x"), fs::path("a/b.git"));
}

TEST(MaintenanceWorker, RunningWorkerRecoversAndCompactsOnRequest) {
  StagingRoot s;
  auto first = s.add_view("npub1first");
  ASSERT_TRUE(stage_upload(first, {}, {}));  // recorded before the worker starts
  worker::queue().map().clear();
  auto own = s.commit_in(s.view, "requested later");

  bool both_done = block_on([&]() -> boost::asio::awaitable<bool> {
    platform::async::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn("staging worker", worker::run_worker(s.storage, nullptr));
    auto wait_unstaged = [](fs::path v) -> boost::asio::awaitable<bool> {
      for (int i = 0; i < 100; ++i) {
        auto job = [v] { return is_staged(v); };
        if (!co_await platform::async::run_blocking(std::move(job))) co_return true;
        co_await platform::async::sleep_for(50ms);
      }
      co_return false;
    };
    bool recovered = co_await wait_unstaged(first);
    auto stage_job = [&] {
      auto staged = stage_upload(s.view, {}, {});
      worker::request_maintenance(s.view);
      return staged && *staged;
    };
    bool staged = co_await platform::async::run_blocking(std::move(stage_job));
    bool requested = staged && co_await wait_unstaged(s.view);
    co_await group.shutdown();
    co_return recovered && requested;
  }());
  EXPECT_TRUE(both_done);
  EXPECT_TRUE(has_object(s.family, own));
}
