#include <gtest/gtest.h>

#include "integrity_fixture.hpp"
#include "src/authorization/integrity/worker.hpp"
#include "src/git/integrity/manual_check.hpp"
#include "support/log_capture.hpp"

namespace vesk::git::integrity {
namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

IntegrityCheckArgs args(const fs::path& root, std::string id, bool repair) { return {std::move(id), repair, root.string()}; }

// A git data directory as a server start leaves it.
void mark_used(const fs::path& root) {
  fs::create_directories(root / ".quorl");
  write_text(root / ".quorl" / "storage-version", "1\n");
}

TEST(IntegrityRequests, FileNameAndContentArePinned) {
  TempDir dir;
  mark_used(dir.path);
  auto path = enqueue_manual_check(args(dir.path, "x", false));
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_EQ(fs::path(*path), dir.path / ".quorl" / "integrity-requests" /
                                 "534abd65eeda52bfed60bc470ae51f418c584ce6aed2b0b2c9e99a0f0e0e08f9.json");
  EXPECT_EQ(slurp_text(*path), "{\n  \"version\": 1,\n  \"identifier\": \"x\",\n  \"repair\": false\n}");

  // The same request again rewrites its file; the other flag is a second one.
  ASSERT_TRUE(enqueue_manual_check(args(dir.path, "x", false)));
  ASSERT_TRUE(enqueue_manual_check(args(dir.path, "x", true)));
  auto loaded = load_requests(dir.path);
  ASSERT_TRUE(loaded) << loaded.error().report();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_LT((*loaded)[0].path, (*loaded)[1].path);

  auto refused = enqueue_manual_check(args(dir.path / "other", "a/b", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid repository identifier \"a/b\"");
  EXPECT_FALSE(fs::exists(dir.path / "other"));

  // No server reads requests anywhere else: refused, and nothing is made.
  for (const auto& wrong : {dir.path / "other", dir.path / ".quorl"}) {
    auto unused = enqueue_manual_check(args(wrong, "x", false));
    ASSERT_FALSE(unused) << wrong;
    EXPECT_TRUE(unused.error().display().starts_with("Git data directory " + wrong.string() + " "))
        << unused.error().display();
  }
  EXPECT_FALSE(fs::exists(dir.path / "other"));
  EXPECT_FALSE(fs::exists(dir.path / ".quorl" / ".quorl"));
}

TEST(IntegrityRequests, AnInvalidFileBlocksTheWholeLoad) {
  TempDir dir;
  mark_used(dir.path);
  ASSERT_TRUE(enqueue_manual_check(args(dir.path, "x", false)));
  const auto bad = dir.path / ".quorl" / "integrity-requests" / "zz.json";
  write_text(bad, R"({"version": 2, "identifier": "x", "repair": false})");
  auto loaded = load_requests(dir.path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "invalid integrity request " + bad.string());
  write_text(bad, "not json");
  loaded = load_requests(dir.path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "parse integrity request " + bad.string());
}

// A request that ran but could not be deleted is not run again, until its
// file changes; a file that is gone is forgotten.
TEST(IntegrityRequests, ConsumedButUndeletedRequestsRunOnce) {
  QueuedRequest a{"/q/a.json", {1, "a", false}, "d1"}, b{"/q/b.json", {1, "b", true}, "d2"};
  ConsumedRequests consumed;
  EXPECT_EQ(consumed.pending({a, b}).size(), 2u);
  EXPECT_TRUE(consumed.record(a));
  EXPECT_FALSE(consumed.record(a));
  auto pending = consumed.pending({a, b});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].path, b.path);
  auto rewritten = a;
  rewritten.content_digest = "d3";
  EXPECT_EQ(consumed.pending({rewritten, b}).size(), 2u);
  EXPECT_FALSE(consumed.contains(a));
}

struct NoEvents : authorization_integrity::AuthoritativeEvents {
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> accepted_pr_events_for_integrity()
      override {
    co_return std::vector<platform::nostr::Event>{};
  }
  boost::asio::awaitable<platform::Result<authorization::RepositoryData>> accepted_repository_data_for_integrity(
      std::string) override {
    co_return authorization::RepositoryData{};
  }
  std::vector<platform::nostr::Event> held_state_events(const std::string&) const override { return {}; }
  authorization_integrity::HeldPrEntries held_pr_entries() const override { return {}; }
  std::optional<std::string> service_address() const override { return std::nullopt; }
};

TEST(IntegrityRequests, ARequestWithoutFamiliesIsReportedAndConsumed) {
  FamilyRoot f;
  mark_used(f.root);
  auto path = enqueue_manual_check(args(f.root, "nothing-here", true));
  ASSERT_TRUE(path);
  IntegrityWorker worker{f.root, {}, std::make_shared<CopyingRepairSource>(), std::make_shared<NoEvents>()};
  LogCapture logs;
  ConsumedRequests consumed;
  block_on(process_manual_requests(worker, consumed));
  EXPECT_EQ(logs.count("Manual Git integrity request matched no identifier family"), 1u);
  EXPECT_EQ(logs.count("Manual Git authorization-integrity request started"), 0u);
  EXPECT_FALSE(fs::exists(*path));
}

}  // namespace
}  // namespace vesk::git::integrity
