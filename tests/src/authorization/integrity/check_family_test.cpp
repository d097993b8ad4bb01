/*
 * Checks that repairing a repository family fetches a missing commit while the family's write
 * lease is free. AcceptedEvents supplies one announcement and one state from memory, and
 * LeaseTakingSource takes the place of the network by copying from a local bare repository.
 * check_family receives both through an AuthorizationPass and adds its counts to an
 * AuthorizationSummary.
 */
#include <gtest/gtest.h>

#include "src/authorization/integrity/reconcile.hpp"
#include "src/git/storage/write_lease.hpp"
#include "tests/src/git/integrity/integrity_fixture.hpp"

namespace vesk::git::authorization_integrity {
namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using namespace vesk::testing;

pn::Event event(pn::Kind kind, pn::PublicKey author, pn::Tags tags) {
  pn::Event e;
  e.kind = kind;
  e.pubkey = author;
  e.tags = std::move(tags);
  e.created_at = 100;
  return e;
}

// With no held states, held pull requests or service address, the announcement and state put into
// data are all that the check has to go on.
struct AcceptedEvents : AuthoritativeEvents {
  authorization::RepositoryData data;
  boost::asio::awaitable<platform::Result<std::vector<pn::Event>>> accepted_pr_events_for_integrity() override {
    co_return std::vector<pn::Event>{};
  }
  boost::asio::awaitable<platform::Result<authorization::RepositoryData>> accepted_repository_data_for_integrity(
      std::string) override {
    co_return data;
  }
  std::vector<pn::Event> held_state_events(const std::string&) const override { return {}; }
  HeldPrEntries held_pr_entries() const override { return {}; }
  std::optional<std::string> service_address() const override { return std::nullopt; }
};

// Writes into the family the way the real fetch does: under the family's
// lease, which it must be able to take.
struct LeaseTakingSource : CopyingRepairSource {
  // Not owned. It must be set before the check runs, because fetch_missing_oids dereferences it.
  const storage::LocalGitStorage* storage = nullptr;
  // Has to be the family under check. The lease of another family could be taken whatever the
  // check holds, and the test would prove nothing.
  storage::FamilyKey key = *storage::FamilyKey::sha1("repo");
  bool lease_was_held = false;
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> fetch_missing_oids(
      fs::path target, std::string url, std::vector<std::string> oids) override {
    // The wait needs a limit: a check that kept the lease while awaiting this fetch would be
    // waiting for itself. After five seconds the attempt ends and lease_was_held records it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto lease = co_await storage->try_write_lease_until(key, deadline);
    if (!lease || !*lease) {
      lease_was_held = true;
      co_return platform::fail("family busy");
    }
    // The lease is a local of this coroutine, so it lives until the awaited copy has finished.
    co_return co_await CopyingRepairSource::fetch_missing_oids(std::move(target), std::move(url), std::move(oids));
  }
};

// The State names a commit the family lacks: it is fetched from the
// accepted clone URL without the check holding the family's lease, and the
// branch is then created at it.
TEST(CheckFamily, ExpectedObjectsAreFetchedWithoutHoldingTheLease) {
  FamilyRoot f;
  TempDir origin_dir;
  const auto origin = origin_dir.path / "origin.git";
  git_out(origin_dir.path, {"init", "--bare", "--quiet", origin.string()});
  // Committed in origin alone, so the family lacks the object and the check has to fetch it.
  const auto tip = FamilyRoot::make_commit(origin, "elsewhere");

  AcceptedEvents events;
  events.data.announcements.push_back(*nostr::events::RepositoryAnnouncement::from_event(
      event(30617, f.owner, {{"d", "repo"}, {"clone", "https://a.example/repo.git"}})));
  events.data.states.push_back(*nostr::events::RepositoryState::from_event(
      event(30618, f.owner, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}})));
  LeaseTakingSource source;
  source.storage = &f.storage;
  source.urls = {"https://a.example/repo.git"};
  // The same URL stands in the announcement's clone tag and in urls; here it is mapped to the
  // local repository that plays the remote.
  source.origins["https://a.example/repo.git"] = origin;
  source.family_objects = f.family / "objects";

  AuthorizationPass pass;
  pass.storage = &f.storage;
  pass.events = &events;
  pass.repair_source = &source;
  pass.trigger = "manual";
  pass.repair = true;
  AuthorizationSummary summary;
  auto checked = block_on(check_family(f.key, pass, summary));
  ASSERT_TRUE(checked) << checked.error().report();
  EXPECT_FALSE(source.lease_was_held);
  EXPECT_EQ(source.fetched_from, source.urls);
  // Holds only if both steps worked: the object arrived in the family, and the branch was then
  // created at it.
  EXPECT_EQ(git_out(f.view, {"rev-parse", "refs/heads/main"}), tip);
  EXPECT_EQ(summary.views_checked, 1u);
  EXPECT_EQ(summary.repaired, 1u);
  EXPECT_EQ(summary.refs_created, 1u);
}

}  // namespace
}  // namespace vesk::git::authorization_integrity
