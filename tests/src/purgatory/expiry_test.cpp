/*
 * Drives Purgatory's cleanup without waiting, by rewriting expiry times. Tests add entries through
 * the public calls, age_everything puts every expiry one second in the past, and cleanup then
 * reports what it removed; the tests compare that with the entries left, the directories on disk
 * and the log. An announcement needs two due passes: the first deletes its view and starts a soft
 * stage, the second removes the entry. States and pull requests go in one pass unless a fetch for
 * their identifier is running.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/encoding.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/quorl06/expired_ref_cleanup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/src/purgatory/test_ids.hpp"

namespace vesk::purgatory {
namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

using namespace test_ids;

// The event is unsigned, and its author is always key('1'), whose npub the log checks below
// expect.
pn::Event event(char id_char, pn::Kind kind, pn::Tags tags = {}) {
  pn::Event e;
  e.id = id(id_char);
  e.pubkey = key('1');
  e.kind = kind;
  e.tags = std::move(tags);
  return e;
}

// The cast drops fractions, so a time set 1800 s ahead reads as 1799 a moment later. The tests
// therefore compare with about ten seconds of slack, such as 1790.
long secs_from_now(MonoTime t) { return std::chrono::duration_cast<seconds>(t - Clock::now()).count(); }

class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("vesk-expiry-" + platform::random_alnum(10));
    view_ = dir_ / pn::encode_npub(key('1')) / "repo.git";
    fs::create_directories(view_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  // Moves every entry's expiry into the past.
  static void age_everything(Purgatory& p) {
    const auto past = Clock::now() - seconds(1);
    // erase_if serves here as a loop with write access: the predicate changes each entry and
    // returns false, so nothing is erased.
    p.announcements().erase_if([&](const AnnouncementKey&, AnnouncementPurgatoryEntry& e) {
      e.expires_at = past;
      return false;
    });
    p.states().erase_if([&](const std::string&, std::vector<StatePurgatoryEntry>& list) {
      for (auto& e : list) e.expires_at = past;
      return false;
    });
    p.prs().erase_if([&](const std::string&, PrPurgatoryEntry& e) {
      e.expires_at = past;
      return false;
    });
  }

  fs::path dir_, view_;
};

// A newer version of a served repository is held with the same view: its
// expiry must not delete what the stored announcement serves.
TEST_F(ExpiryTest, SoftExpiryKeepsAViewAStoredAnnouncementServes) {
  Purgatory p(dir_.string());
  std::vector<std::string> asked;
  p.set_served_view_check([&](const pn::PublicKey& owner, std::string_view identifier) {
    asked.push_back(owner.hex() + "/" + std::string(identifier));
    return identifier == "repo";
  });
  // The first check has to stay installed. If this one replaced it, view_ would be deleted and
  // `asked` would stay empty.
  p.set_served_view_check([](const pn::PublicKey&, std::string_view) { return false; });  // ignored
  const auto other = dir_ / pn::encode_npub(key('1')) / "other.git";
  fs::create_directories(other);
  p.add_announcement(event('a', 30617), "repo", key('1'), view_, {});
  p.add_announcement(event('b', 30617), "other", key('1'), other, {});
  age_everything(p);
  vesk::testing::LogCapture logs;
  p.cleanup();
  EXPECT_TRUE(fs::exists(view_));
  EXPECT_FALSE(fs::exists(other));
  // Both entries still enter the soft stage.
  EXPECT_TRUE(p.find_announcement(key('1'), "repo")->soft_expired);
  EXPECT_TRUE(p.find_announcement(key('1'), "other")->soft_expired);
  // The check is asked once for each of the two due announcements, whatever it answers.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(logs.count("Kept repository during soft expiry: a stored announcement serves it"), 1u);
}

TEST_F(ExpiryTest, AnnouncementsExpireInTwoStagesAndCanBeRevived) {
  Purgatory p(dir_.string());
  p.add_announcement(event('a', 30617), "repo", key('1'), view_, {});
  EXPECT_EQ(p.cleanup().announcements, 0u);  // not due yet
  ASSERT_TRUE(fs::exists(view_));

  age_everything(p);
  auto counts = p.cleanup();
  // Entering the soft stage is not counted as a removal, although the view is already gone from
  // disk.
  EXPECT_EQ(counts.announcements, 0u);
  EXPECT_FALSE(fs::exists(view_));
  auto held = p.find_announcement(key('1'), "repo");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->soft_expired);
  // The soft stage gives the entry a new expiry nearly a day ahead (86400 s less the slack).
  EXPECT_GE(secs_from_now(held->expires_at), 86390);
  // The id is remembered as expired only when the entry itself goes, so during the soft stage it
  // is not.
  EXPECT_FALSE(p.is_expired(id('a')));

  // Reviving recreates the empty view and the normal life.
  EXPECT_TRUE(p.extend_announcement_expiry(key('1'), "repo", seconds(1800)));
  held = p.find_announcement(key('1'), "repo");
  EXPECT_FALSE(held->soft_expired);
  // HEAD shows that a git repository was initialised again, not merely a directory.
  EXPECT_TRUE(fs::exists(view_ / "HEAD"));
  EXPECT_GE(secs_from_now(held->expires_at), 86390);  // a later expiry is never shortened

  // A view that is already gone still lets the entry enter the soft stage;
  // the pass after the soft stage removes it and remembers its id.
  fs::remove_all(view_);
  age_everything(p);
  p.cleanup();
  ASSERT_TRUE(p.find_announcement(key('1'), "repo")->soft_expired);
  age_everything(p);
  EXPECT_EQ(p.cleanup().announcements, 1u);
  EXPECT_FALSE(p.has_purgatory_announcement(key('1'), "repo"));
  EXPECT_TRUE(p.is_expired(id('a')));
}

TEST_F(ExpiryTest, StatesAndPullRequestsExpireOnceAndFetchesInProgressProtectTheirs) {
  Purgatory p(dir_.string());
  // The tag names another owner, hex('9'), while the entries belong to key('1'): protection goes
  // by identifier, not by owner.
  const pn::Tags names_repo = {{"a", "30617:" + hex('9') + ":repo"}};
  p.add_state(event('b', 30618), "repo", key('1'), EventSource::Direct);
  p.add_state(event('c', 30618), "other", key('1'), EventSource::Sync);
  p.add_pr(event('d', 1618, names_repo), hex('d'), "commit-d", EventSource::Direct);
  p.add_pr(event('e', 1618), hex('e'), "commit-e", EventSource::Sync);  // names no repository
  p.add_prs_pr_placeholder(hex('f'), "commit-f", key('5'), "repo");      // placeholders are not protected
  p.add_standard_pr_placeholder(hex('7'), "commit-7", key('1'), "repo");  // never expired here
  p.add_announcement(event('a', 30617), "repo", key('1'), view_, {});
  // Adding the state for "repo" has already queued that identifier, so there is a queue entry to
  // mark as being fetched.
  p.sync_queue().modify("repo", [](SyncQueueEntry& e) { e.in_progress = true; });
  age_everything(p);

  vesk::testing::LogCapture logs;
  auto counts = p.cleanup();
  EXPECT_EQ(counts.announcements, 0u);
  // Of the two due states, b is protected by the fetch for "repo" and c, under "other", is
  // removed. Of the pull requests, d is protected, e and f are removed, and the standard
  // placeholder 7 is left alone, which makes 2.
  EXPECT_EQ(counts.state_events, 1u);
  EXPECT_EQ(counts.pr_entries, 2u);
  EXPECT_FALSE(p.find_announcement(key('1'), "repo")->soft_expired);
  EXPECT_TRUE(fs::exists(view_));
  EXPECT_EQ(p.find_state("repo").size(), 1u);
  EXPECT_FALSE(p.states().contains("other"));
  EXPECT_TRUE(p.find_pr(hex('d')));
  EXPECT_FALSE(p.find_pr(hex('e')));
  EXPECT_FALSE(p.find_pr(hex('f')));
  EXPECT_TRUE(p.find_pr(hex('7')));
  EXPECT_TRUE(p.is_expired(id('c')));
  EXPECT_TRUE(p.is_expired(id('e')));
  // A placeholder's id is not remembered, since no event with that id was ever held.
  EXPECT_FALSE(p.is_expired(id('f')));

  const std::string npub = pn::encode_npub(key('1'));
  // These patterns fix the log format too: event ids are cut to 12 characters, with dots after
  // them for real events and none for the placeholder.
  EXPECT_EQ(logs.matching("DEBUG [PURGATORY_EXPIRED] repo=other npub=" + npub + " event_id=cccccccccccc... kind=30618 "
                          "source=sync reason=\"git data not received within 30 minutes\"").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG [PURGATORY_EXPIRED] repo=unknown npub=" + npub +
                          " event_id=eeeeeeeeeeee... kind=1618 commit=commit-e source=sync").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG [PURGATORY_EXPIRED] placeholder event_id=ffffffffffff commit=commit-f source=direct "
                          "reason=\"PR event not received within 30 minutes\"").size(), 1u);

  // Once the fetch has ended, the next pass takes what it protected.
  p.sync_queue().modify("repo", [](SyncQueueEntry& e) { e.in_progress = false; });
  // The entries are still overdue from the earlier ageing, so clearing the flag is enough for
  // state b and pull request d to go.
  counts = p.cleanup();
  EXPECT_EQ(counts.state_events, 1u);
  EXPECT_EQ(counts.pr_entries, 1u);
  // The directly submitted pull request is logged at WARN, while the synced one above was logged
  // at DEBUG.
  EXPECT_EQ(logs.matching("WARN [PURGATORY_EXPIRED] repo=repo npub=" + npub +
                          " event_id=dddddddddddd... kind=1618 commit=commit-d source=direct").size(), 1u);
  EXPECT_TRUE(p.find_announcement(key('1'), "repo")->soft_expired);
  EXPECT_TRUE(p.find_pr(hex('7')));
}

// Replaces the real ref deletion. It records the call before it fails, so an attempt shows up in
// `calls` whichever result is configured.
struct RecordingRefCleanup : quorl06::receive::ExpiredRefCleanup {
  std::expected<void, std::string> delete_ref_and_remove_if_idle(const fs::path& repo, std::string_view ref) override {
    calls.push_back(repo.string() + " " + std::string(ref));
    if (fail) return std::unexpected(std::string("ref is locked"));
    return {};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

TEST_F(ExpiryTest, ExpiredContributorPlaceholderRemovesItsRef) {
  // Contributor repositories lie under prs/<public key in hex>/, unlike the npub directories of
  // owner repositories. Only the one for key('5') is created.
  const fs::path prs_repo = dir_ / "prs" / hex('5') / "repo.git";
  fs::create_directories(prs_repo);
  // Both outcomes must remove the placeholders; only the warning differs.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Purgatory p(dir_.string());
    auto refs = std::make_shared<RecordingRefCleanup>();
    refs->fail = fail;
    p.add_prs_pr_placeholder(hex('f'), "commit-f", key('5'), "repo");
    p.add_prs_pr_placeholder(hex('e'), "commit-e", key('6'), "repo");  // its repository does not exist
    age_everything(p);
    EXPECT_EQ(p.cleanup().pr_entries, 2u);  // without the context no repository is touched
    EXPECT_TRUE(refs->calls.empty());

    p.set_prs_cleanup_ctx({dir_.string(), nullptr, refs});
    // Added again because the pass without a context has already removed both.
    p.add_prs_pr_placeholder(hex('f'), "commit-f", key('5'), "repo");
    p.add_prs_pr_placeholder(hex('e'), "commit-e", key('6'), "repo");
    age_everything(p);
    vesk::testing::LogCapture logs;
    EXPECT_EQ(p.cleanup().pr_entries, 2u);
    // Comparing the whole list also shows that no call was made for key('6'), whose repository
    // does not exist.
    EXPECT_EQ(refs->calls, std::vector<std::string>{prs_repo.string() + " refs/nostr/" + hex('f')});
    EXPECT_FALSE(p.find_pr(hex('f')));
    // Unlike a standard PR ref, a ref that cannot be deleted here does not keep its placeholder
    // for another try.
    EXPECT_EQ(logs.matching("WARN Failed to delete dangling /prs/ ref during purgatory expiry").size(), fail ? 1u : 0u);
  }
}

TEST_F(ExpiryTest, ExtensionsNeverShortenAndOldExpiredIdsAreForgotten) {
  Purgatory p(dir_.string());
  p.add_state(event('b', 30618), "repo", key('1'), EventSource::Direct);
  p.add_state(event('c', 30618), "repo", key('1'), EventSource::Direct);
  const auto far = Clock::now() + seconds(5000);
  p.states().modify("repo", [&](auto& list) {
    list[0].expires_at = far;
    list[1].expires_at = Clock::now() + seconds(10);
  });
  // Entry b already expires 5000 s ahead and keeps that; c moves from 10 s to 1800 s. Id d is not
  // held, and the next call names an unknown identifier; both have to pass without effect.
  p.extend_expiry("repo", {id('b'), id('c'), id('d')}, seconds(1800));
  p.extend_expiry("missing", {id('b')}, seconds(1800));
  auto list = p.find_state("repo");
  EXPECT_EQ(list[0].expires_at, far);
  EXPECT_GE(secs_from_now(list[1].expires_at), 1790);

  p.add_announcement(event('a', 30617), "repo", key('1'), view_, {});
  p.announcements().modify({key('1'), "repo"}, [&](AnnouncementPurgatoryEntry& e) { e.expires_at = far; });
  // True means that the announcement was found, not that its expiry changed; an unknown owner
  // gives false.
  EXPECT_TRUE(p.extend_announcement_expiry(key('1'), "repo", seconds(1800)));
  EXPECT_EQ(p.find_announcement(key('1'), "repo")->expires_at, far);
  EXPECT_FALSE(p.extend_announcement_expiry(key('2'), "repo", seconds(1800)));

  const auto now = Clock::now();
  // This id has reached the retention time exactly and is old enough to be forgotten; the next one
  // is ten seconds short of it and stays.
  p.expired_events().insert_or_assign(id('1'), now - kExpiredIdRetention);
  p.expired_events().insert_or_assign(id('2'), now - kExpiredIdRetention + seconds(10));
  EXPECT_EQ(p.cleanup_expired_events(kExpiredIdRetention), 1u);
  EXPECT_FALSE(p.is_expired(id('1')));
  EXPECT_TRUE(p.is_expired(id('2')));
}

}  // namespace
}  // namespace vesk::purgatory
