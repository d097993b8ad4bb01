// The block and allow lists applied to stored repositories at start-up
// (parity deletes, restores bring back within retention), and the run-time
// de-list of a repository whose newer announcement stops naming this
// service.
#include <gtest/gtest.h>

#include <fstream>

#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/nostr/lifecycle/deletion/runtime.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::nostr::lifecycle::HoldingMetadata;
using vesk::nostr::lifecycle::HoldingSource;
using vesk::nostr::lifecycle::tag_value;
using vesk::nostr::lifecycle::deletion::BlacklistParityReport;
using vesk::nostr::lifecycle::deletion::RestorePassReport;
using vesk::nostr::lifecycle::deletion::StartupReport;
using vesk::nostr::lifecycle::deletion::unix_now;
using vesk::nostr::lifecycle::deletion::WhitelistParityReport;

// Each test here stores announcements, edits config, then calls rebuild() before reconcile(), so a
// second round in the same test plays the next start of the service over the same stores and disk.
class ListingTest : public vesk::testing::DeletionFixture {
 protected:
  void SetUp() override {
    // One hour, set before the base SetUp runs so that whatever it builds from config already has
    // this window.
    config.holding_retention_secs = 3600;
    DeletionFixture::SetUp();
  }
  // An announcement that names this service in both its clone and relay
  // URLs, or neither (`listed` false), or only its clone URL.
  Event announce(const Keys& owner, const std::string& id, pn::Timestamp at, bool listed = true,
                 bool relay_listed = true, pn::Tags extra = {}) {
    // The clone URL follows listed alone, while the relay URL needs both flags. So (true, false)
    // gives a clone URL here and a relay elsewhere, and with listed false the relay flag changes
    // nothing.
    const std::string host = listed ? "relay.test" : "elsewhere.example";
    pn::Tags tags{{"d", id},
                  {"clone", "https://" + host + "/" + npub(owner) + "/" + id + ".git"},
                  {"relays", relay_listed && listed ? "wss://relay.test" : "wss://elsewhere.example"}};
    // Extra tags change the event's hash, and so its id, without touching owner, identifier or
    // time. The same-second cases rely on this.
    for (auto& t : extra) tags.push_back(t);
    return sign(owner, 30617, std::move(tags), at);
  }
  // A failed run is recorded as a test failure and yields a default report, so the caller's
  // comparisons still run. The error is read only when the expectation fails.
  StartupReport reconcile() {
    auto report = rt.block_on(service->run_startup_reconciliation());
    EXPECT_TRUE(report) << report.error().display();
    return report.value_or(StartupReport{});
  }
  // Reads the first held record of the event. An empty result means either that nothing is held or
  // that the record has no such tag, so callers compare with a source name.
  std::string source_of(const Event& held) {
    auto records = records_for(held);
    if (records.empty()) return "";
    return std::string(tag_value(records.front(), "holding-source").value_or(""));
  }
  // Nothing is returned from the run-time path; its effect shows in the store, on disk and in the
  // log.
  void delist(const Event& incoming) { rt.block_on(service->maybe_apply_runtime_delist_deletion(incoming)); }
};

// Two starts over the same data: the first blocks two repositories, the second blocks one of them
// with automatic restore on.
TEST_F(ListingTest, TheBlacklistDeletesAtStartAndAnAutomaticRestoreBringsBackWhatItNoLongerBlocks) {
  make_view(alice, "repo");
  const auto blocked = announce(alice, "repo", 100);
  const auto elsewhere = announce(bob, "bobrepo", 100, false);  // not served here, still blocked
  const auto free = announce(alice, "free", 100);
  for (const auto* e : {&blocked, &elsewhere, &free}) put(*e);
  // The list takes both forms: an owner with an identifier blocks that one repository, a bare
  // identifier matches whoever owns it. The second form is what catches bob's.
  config.repository_blacklist = npub(alice) + "/repo,bobrepo";
  rebuild();

  vesk::testing::LogCapture logs;
  auto report = reconcile();
  // Three announcements scanned, two matched and both deleted. The last two numbers are deletions
  // done and deletions failed.
  EXPECT_EQ(report.blacklist_parity, (BlacklistParityReport{3, 2, 2, 2, 0}));
  EXPECT_EQ(report.blacklist_restore, RestorePassReport{});  // automatic restore is off
  EXPECT_FALSE(stored(blocked));
  EXPECT_FALSE(stored(elsewhere));
  EXPECT_TRUE(stored(free));
  // Only alice's repository was given a view on disk; bob's announcement is deleted without one.
  EXPECT_FALSE(fs::exists(view_path(alice, "repo")));
  EXPECT_EQ(source_of(blocked), "blacklist");
  EXPECT_EQ(source_of(elsewhere), "blacklist");
  EXPECT_EQ(logs.count("Blacklist startup parity: deleted stored repository event_id=" + blocked.id.hex() +
                       " owner=" + alice.public_key().hex() + " identifier=repo reason=Repository " + npub(alice) +
                       "/repo is blacklisted"),
            1u);

  // The next start no longer blocks the repository but still blocks the
  // other identifier.
  config.repository_blacklist = "bobrepo";
  // The first start left this off and its restore report stayed all zero; both the flag and the
  // shorter list are needed for a repository to return.
  config.blacklist_auto_restore = true;
  rebuild();
  report = reconcile();
  // Only the announcement of "free" is still stored, and the shorter list does not match it.
  EXPECT_EQ(report.blacklist_parity, (BlacklistParityReport{1, 0, 0, 0, 0}));
  // Two held scopes are looked at: alice's repo is restored, and bob's bobrepo is skipped because
  // it is still blocked.
  EXPECT_EQ(report.blacklist_restore, (RestorePassReport{2, 1, 1, 0, 1}));
  // The announcement itself returns here, since no deletion request covers it. After an owner's
  // own request it would stay deleted.
  EXPECT_TRUE(stored(blocked));
  EXPECT_FALSE(stored(elsewhere));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
  EXPECT_EQ(logs.count("Blacklist startup restore: restored repository scope owner=" + alice.public_key().hex() +
                       " identifier=repo reason=unblacklisted_within_retention"),
            1u);
  EXPECT_EQ(logs.count("Blacklist startup restore: skipping scope still blacklisted owner=" + bob.public_key().hex() +
                       " identifier=bobrepo reason=Repository identifier bobrepo is blacklisted"),
            1u);
}

// Both lists would remove this repository, but its archive cannot be written, so the deletion must
// stop before anything is lost.
TEST_F(ListingTest, ADeletionThatDidNotHappenCountsAsFailedAndTheAllowListLeavesItAlone) {
  make_view(alice, "repo");
  const auto blocked = announce(alice, "repo", 100);
  put(blocked);
  // Discussion that only this repository anchors.
  const auto issue = sign(bob, 1621, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, 110);
  put(issue);
  // A plain file takes the place of the archive directory, so no directory or archive can be
  // created beneath it.
  std::ofstream(git_root / ".archive") << "no archive can be written";
  config.repository_blacklist = "repo";
  // Does not name "repo" either, so by this list alone the served repository would be a candidate
  // for deletion.
  config.repository_whitelist = "someone-else";
  rebuild();

  vesk::testing::LogCapture logs;
  auto report = reconcile();
  // One scanned, one matched, none deleted, one failed.
  EXPECT_EQ(report.blacklist_parity, (BlacklistParityReport{1, 1, 1, 0, 1}));
  // The announcement is still stored and is scanned, yet it is no candidate: a repository on the
  // block list is left to that list, and the failed deletion is not tried a second time under
  // another reason.
  EXPECT_EQ(report.whitelist_parity, (WhitelistParityReport{1, 0, 0, 0, 0}));
  EXPECT_TRUE(stored(blocked));
  EXPECT_TRUE(stored(issue));  // nothing of the preserved repository goes
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
  EXPECT_EQ(logs.count("Blacklist startup parity: deletion failed event_id=" + blocked.id.hex()), 1u);
  EXPECT_EQ(logs.count("Blacklist startup parity: deleted stored repository"), 0u);

  // The operations' own errors.
  auto note = sign(alice, 1, {}, 100);
  // Called on the policy directly, past the scan that would pick out announcements. The note has
  // neither the right kind nor an identifier, and the kind is what gets reported.
  auto wrong = rt.block_on(service->policy().apply_whitelist_deletion_for_announcement(note));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "whitelist deletion requires kind 30617 announcement, got 1");
  // The right kind this time, but no d tag, so there is no repository to name.
  auto nameless = sign(alice, 30617, {}, 100);
  auto missing = rt.block_on(service->policy().apply_blacklist_deletion_for_announcement(nameless));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "announcement " + nameless.id.hex() + " missing identifier tag");
}

// Three starts: one that deletes, one with the same list that must not restore, and one whose list
// names the repository again.
TEST_F(ListingTest, TheAllowListDeletesServedRepositoriesItDoesNotNameAndRestoresThemOnceNamed) {
  make_view(alice, "drop");
  const auto kept = announce(alice, "keep", 100);
  const auto dropped = announce(alice, "drop", 100);
  const auto not_served = announce(alice, "unlisted", 100, false);
  // Two clone tags make this announcement unparseable. It must be skipped with a log line and not
  // stop the pass or be deleted.
  const auto unparsable = sign(alice, 30617, {{"d", "twice"}, {"clone", "x"}, {"clone", "y"}}, 100);
  for (const auto* e : {&kept, &dropped, &not_served, &unparsable}) put(*e);
  config.repository_whitelist = npub(alice) + "/keep";
  rebuild();

  vesk::testing::LogCapture logs;
  auto report = reconcile();
  // All four announcements are scanned, the unparseable one included, but only "drop" is a
  // candidate: "keep" is named, and "unlisted" is not served here, so the allow list has no say
  // over it.
  EXPECT_EQ(report.whitelist_parity, (WhitelistParityReport{4, 1, 1, 1, 0}));
  EXPECT_EQ(report.whitelist_restore, (RestorePassReport{1, 0, 0, 0, 1}));  // its own record: not named yet
  EXPECT_TRUE(stored(kept));
  EXPECT_TRUE(stored(not_served));
  EXPECT_FALSE(stored(dropped));
  EXPECT_FALSE(fs::exists(view_path(alice, "drop")));
  EXPECT_EQ(source_of(dropped), "whitelist");
  EXPECT_EQ(logs.count("Whitelist startup parity: skipping unparseable announcement event_id=" + unparsable.id.hex()),
            1u);

  // A held record with an owner that is no key is skipped.
  HoldingMetadata odd;
  // The scope's owner comes from the record and not from the held event's author, so bob's valid
  // signature does not help.
  odd.owner_pubkey = "not-a-key";
  odd.identifier = "odd";
  // Deleted just now, so the record lies inside the one-hour window and is skipped for its owner,
  // not for its age.
  odd.deleted_at = unix_now();
  odd.source = HoldingSource::Whitelist;
  ASSERT_TRUE(rt.block_on(holding->archive_event(sign(bob, 1, {}, 5), odd)));

  // Still not named: skipped; named: restored.
  report = reconcile();
  // Two held scopes, "drop" and "odd", both skipped for different reasons.
  EXPECT_EQ(report.whitelist_restore, (RestorePassReport{2, 0, 0, 0, 2}));
  EXPECT_EQ(logs.count("Whitelist startup restore: skipping scope owner=not-a-key identifier=odd reason=invalid_owner"),
            1u);
  config.repository_whitelist = npub(alice) + "/keep," + npub(alice) + "/drop";
  rebuild();
  report = reconcile();
  // "drop" is now named and comes back; "odd" is skipped again, and its bad owner does not keep
  // the other scope from being restored.
  EXPECT_EQ(report.whitelist_restore, (RestorePassReport{2, 1, 1, 0, 1}));
  EXPECT_TRUE(stored(dropped));
  EXPECT_TRUE(fs::exists(view_path(alice, "drop") / "HEAD"));
}

// With both lists empty the passes must cost nothing: no query for announcements, no read of
// holding records, no summary line.
TEST_F(ListingTest, WithNoListsNothingIsScannedAndNothingLogged) {
  put(announce(alice, "repo", 100));
  int announcement_scans = 0, holding_reads = 0;
  // Only queries that ask for kind 30617 are counted, because start-up still lists deletion
  // requests from this store.
  store->on_query = [&](pn::Filter& f) {
    if (f.kinds && f.kinds->contains(30617)) ++announcement_scans;
  };
  holding_db->on_query = [&](pn::Filter&) { ++holding_reads; };
  vesk::testing::LogCapture logs;
  vesk::nostr::lifecycle::deletion::DeletionRuntime runtime(service, holding, 3600, 60);
  // Goes through the runtime and not through reconcile(), so the lines it logs on completion are
  // covered too.
  auto started = rt.block_on(runtime.run_startup_tasks());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(announcement_scans, 0);
  EXPECT_EQ(holding_reads, 0);
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("pass completed"), std::string::npos) << m;

  // A failing request half fails the start with its context.
  store->fail_queries = true;
  auto failed = rt.block_on(runtime.run_startup_tasks());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "failed deletion lifecycle startup reconciliation: Failed to list main database deletion-request "
            "payloads: disk gone");
}

// Follows one repository through the de-list, a restart that must not restore it, and a recovery
// that does.
TEST_F(ListingTest, ANewerAnnouncementThatNoLongerNamesThisServiceDeletesTheServedRepository) {
  make_view(alice, "repo");
  const auto served = announce(alice, "repo", 100);
  put(served);
  vesk::testing::LogCapture logs;
  // One of the two URLs pointing elsewhere is enough to count as no longer naming this service.
  const auto withdrawn = announce(alice, "repo", 200, true, false);  // clone URL here, relay elsewhere
  // The newer version is handed over without being stored, so the stored version it is compared
  // with is still the one from time 100.
  delist(withdrawn);
  EXPECT_FALSE(stored(served));
  EXPECT_FALSE(fs::exists(view_path(alice, "repo")));
  EXPECT_EQ(source_of(served), "delist");
  // The repository was archived under its owner's directory before the view went; the recovery
  // further down depends on that.
  EXPECT_TRUE(fs::is_directory(git_root / ".archive" / npub(alice)));
  EXPECT_EQ(logs.count("Runtime de-list parity: deleted previously served repository owner=" +
                       alice.public_key().hex() + " identifier=repo replaced_announcement=" + served.id.hex() +
                       " replacement=" + withdrawn.id.hex()),
            1u);

  // Not brought back by a restart's allow-list restore, even when named...
  config.repository_whitelist = npub(alice) + "/repo";
  rebuild();
  auto report = reconcile();
  // Zero scopes scanned, not one skipped: the allow-list restore looks at records of its own
  // source, and this one is marked "delist".
  EXPECT_EQ(report.whitelist_restore.scanned_scopes, 0u);
  EXPECT_FALSE(stored(served));
  // ...only by an announcement that names this service again.
  const auto back = announce(alice, "repo", 300);
  // Recovery is asked for by owner and identifier alone and takes the held records although their
  // source is "delist".
  EXPECT_TRUE(rt.block_on(service->maybe_recover_deleted_repository_for_scope(alice.public_key(), "repo")));
  EXPECT_TRUE(stored(served));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
  (void)back;
}

// A table of events that must change nothing, followed by the tie that does de-list and by a
// de-list whose deletion fails.
TEST_F(ListingTest, TheRunTimeDeListLeavesEverythingElseAlone) {
  // Each case under its own identifier: what is stored, what arrives.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> setup;
    std::function<Event(const std::string& id)> incoming;
  };
  // The version each case stored, by identifier. A case that stores nothing has no entry and so
  // nothing to check afterwards.
  std::map<std::string, Event> stored_versions;
  auto keep = [&](const std::string& id, Event e) {
    put(e);
    stored_versions.emplace(id, std::move(e));
  };
  // Each row breaks one condition for a de-list: a newer announcement with an identifier, by the
  // same author, that stops naming this service where the stored version did.
  const std::vector<Case> cases{
      {"the new version names this service",
       [&](const std::string& id) { keep(id, announce(alice, id, 100)); },
       [&](const std::string& id) { return announce(alice, id, 200); }},
      {"nothing stored", [](const std::string&) {},
       [&](const std::string& id) { return announce(alice, id, 200, false); }},
      {"a replayed older version", [&](const std::string& id) { keep(id, announce(alice, id, 100)); },
       [&](const std::string& id) { return announce(alice, id, 50, false); }},
      {"the stored version did not name this service either",
       [&](const std::string& id) { keep(id, announce(alice, id, 100, false)); },
       [&](const std::string& id) { return announce(alice, id, 200, false); }},
      {"another author's version of the identifier",
       [&](const std::string& id) { keep(id, announce(bob, id, 100)); },
       [&](const std::string& id) { return announce(alice, id, 200, false); }},
      {"not an announcement", [&](const std::string& id) { keep(id, announce(alice, id, 100)); },
       [&](const std::string&) { return sign(alice, 30617, {{"clone", "https://elsewhere.example/x.git"}}, 200); }},
      {"same second, larger id",
       [&](const std::string& id) { keep(id, announce(alice, id, 100)); },
       [&](const std::string& id) {
         // With equal times the smaller id wins, so a larger one must not supersede. The counter
         // goes into a tag and changes the id until one comes out larger.
         for (int i = 0;; ++i) {
           auto e = announce(alice, id, 100, false, false, {{"n", std::to_string(i)}});
           if (e.id > stored_versions.at(id).id) return e;
         }
       }},
  };
  vesk::testing::LogCapture logs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "case" + std::to_string(i);
    // Setup must run before incoming: the last case reads the stored version to compare ids with
    // it.
    cases[i].setup(id);
    delist(cases[i].incoming(id));
    if (auto kept = stored_versions.find(id); kept != stored_versions.end())
      EXPECT_TRUE(stored(kept->second)) << cases[i].name;
  }
  // The shared prefix covers both the deletion line and the failure line, so no case got as far as
  // trying.
  EXPECT_EQ(logs.count("Runtime de-list parity"), 0u);

  // Same second, smaller id: it supersedes, and de-lists.
  const auto served = announce(alice, "tie", 100);
  put(served);
  Event smaller;
  // The same search the other way round: the counter runs until the id is smaller than the stored
  // one.
  for (int i = 0;; ++i) {
    smaller = announce(alice, "tie", 100, false, false, {{"n", std::to_string(i)}});
    if (smaller.id < served.id) break;
  }
  delist(smaller);
  EXPECT_FALSE(stored(served));

  // A deletion that does not happen (no archive can be written) is the
  // failure line, and the repository stays.
  make_view(alice, "kept");
  const auto guarded = announce(alice, "kept", 100);
  put(guarded);
  // The "tie" repository had no view, so its deletion wrote no archive. Had a directory been
  // created there, the plain file below could not take its place.
  ASSERT_FALSE(fs::exists(git_root / ".archive"));
  std::ofstream(git_root / ".archive") << "no archive can be written";
  delist(announce(alice, "kept", 200, false));
  EXPECT_TRUE(stored(guarded));
  EXPECT_TRUE(fs::exists(view_path(alice, "kept") / "HEAD"));
  EXPECT_EQ(logs.count("Runtime de-list parity: deletion flow failed owner=" + alice.public_key().hex() +
                       " identifier=kept"),
            1u);
  // The one success is "tie"; the failed deletion must not log one as well.
  EXPECT_EQ(logs.count("Runtime de-list parity: deleted previously served repository"), 1u);
}

}  // namespace
