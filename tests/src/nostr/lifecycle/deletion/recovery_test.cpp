// Recovery of a deleted repository from its holding records and archive,
// and the restore of held events with their pull-request refs.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "src/nostr/lifecycle/deletion/recovery_archive.hpp"
#include "src/quorl06/paths.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::nostr::lifecycle::HoldingMetadata;
using vesk::nostr::lifecycle::RecoveryMetadataRecord;
using vesk::nostr::lifecycle::deletion::extract_repository_archive;
using vesk::nostr::lifecycle::deletion::order_archives_newest_first;

namespace vesk::testing {
namespace {

// One entry of a hand-made archive.
struct Entry {
  std::string name;
  // A libarchive file type, or 0 for a hard link, which has no type of its own.
  unsigned type = AE_IFREG;
  std::string content;  // file data, or the link target
};

// Writes the entries in the given order with their names and link targets untouched, so a test can
// produce archives that packing a real repository would not.
void write_tar_gz(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.type == 0) {  // hard link
      // In a tar a hard link is a regular entry that carries a target; the target is what makes it
      // a link.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
    }
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
    // The size belongs to the header, so it must be set before the header is written. Entries of
    // other types carry no data.
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out what is still buffered and the end of the archive; before that the file is
  // not complete.
  archive_write_close(a);
  archive_write_free(a);
}

class RecoveryTest : public DeletionFixture {
 protected:
  void SetUp() override {
    // Records of the tests carry small deletion times: all are in the window.
    config.holding_retention_secs = 10'000'000'000ULL;
    DeletionFixture::SetUp();
  }
  // True when a recovery was carried out, false when nothing was held for the scope or the
  // recovery was aborted.
  bool recover(const Keys& owner, const std::string& id) {
    return rt.block_on(service->maybe_recover_deleted_repository_for_scope(owner.public_key(), id));
  }
  // Leaves out everything under refs/quorl/, so that comparing a view before deletion and after
  // recovery covers the remaining refs alone.
  git::RefList refs(const fs::path& repo) {
    auto listed = git::list_refs(repo);
    EXPECT_TRUE(listed.has_value());
    git::RefList out;
    for (auto& r : listed.value_or(git::RefList{}))
      if (!r.first.starts_with("refs/quorl/")) out.push_back(r);
    return out;
  }
  // Leftover staging directories beside the owner's views. The error code makes a missing owner
  // directory count as none instead of throwing.
  std::vector<fs::path> staging_dirs(const Keys& owner) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(git_root / npub(owner), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(".restore-")) out.push_back(it->path());
    return out;
  }
  // A held copy of `event` with its record, as a deletion leaves it.
  void hold(const Event& event, const Keys& owner, const std::string& id, std::optional<std::string> archive,
            std::uint64_t deleted_at = 500) {
    // The record is what ties an event to its repository, so the tests can hold any note under any
    // owner and identifier.
    HoldingMetadata m;
    m.coordinate = "30617:" + owner.public_key().hex() + ":" + id;
    m.identifier = id;
    m.owner_pubkey = owner.public_key().hex();
    // The archive is named relative to the .archive directory, together with its time. Without one
    // the record describes an event only.
    if (archive) m.archive = std::pair{*archive, deleted_at};
    m.deleted_at = deleted_at;
    auto held = rt.block_on(holding->archive_event(event, m));
    ASSERT_TRUE(held) << held.error().display();
  }
};

// The full round trip: a real deletion request archives and removes the repository, and recovery
// must undo it and clear what was held.
TEST_F(RecoveryTest, DeletedRepositoryComesBackWithItsRefsAndEventsAndLeavesNothingHeld) {
  const auto commits = make_view(alice, "repo", {"one", "two"});
  git(view_path(alice, "repo"), {"update-ref", "refs/nostr/" + std::string(64, 'a'), commits.front()});
  git(view_path(alice, "repo"), {"update-ref", "refs/tags/v1", commits.front()});
  const auto before = refs(view_path(alice, "repo"));
  // The branch plus the two refs added above. The count guards against comparing two empty lists
  // later.
  ASSERT_EQ(before.size(), 3u);
  const auto ann = announcement(alice, "repo");
  const auto st = state(alice, "repo", commits.back(), 150);
  const auto issue = sign(bob, 1621, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, 160);
  put(ann);
  put(st);
  put(issue);
  EXPECT_EQ(handle(sign(alice, 5, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, 500)), "accept");
  ASSERT_FALSE(fs::exists(view_path(alice, "repo")));
  // The archive name ends in the time of the deletion request: created at 500, so repo-500.
  const auto archive = git_root / ".archive" / npub(alice) / "repo-500.tar.gz";
  ASSERT_TRUE(fs::exists(archive));
  ASSERT_FALSE(stored(st));

  LogCapture logs;
  EXPECT_TRUE(recover(alice, "repo"));
  const auto view = view_path(alice, "repo");
  auto key = git::storage::FamilyKey::sha1("repo");
  // It must come back as a thin view of the identifier's family, not merely as the unpacked
  // directory.
  EXPECT_TRUE(storage.is_thin_view(*key, view));
  EXPECT_EQ(refs(view), before);
  EXPECT_EQ(git(view, {"cat-file", "-t", commits.back()}), "commit");
  // The announcement stays deleted: the request still covers it.
  EXPECT_FALSE(stored(ann));
  // The request names only the announcement's coordinate, so the state and the issue are not
  // covered and can return.
  EXPECT_TRUE(stored(st));
  EXPECT_TRUE(stored(issue));
  // A covered event cannot be restored, yet its record is cleaned up; it does not count as
  // blocked.
  EXPECT_TRUE(records_for(ann).empty());
  EXPECT_TRUE(records_for(st).empty());
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(staging_dirs(alice).empty());
  auto done = logs.matching("INFO Recovery workflow completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("records_blocked=0"), std::string::npos) << done[0];
  EXPECT_NE(done[0].find("archive_restored=true"), std::string::npos) << done[0];

  // Nothing held any more: nothing to do, nothing said.
  LogCapture quiet;
  // The first recovery consumed the records and the archive, so a repeat finds nothing and must
  // not log either.
  EXPECT_FALSE(recover(alice, "repo"));
  EXPECT_TRUE(quiet.matching("INFO Recovery").empty());
  EXPECT_FALSE(recover(bob, "other"));
}

TEST_F(RecoveryTest, NewestOfSeveralArchivesIsRestoredAndTheOthersStay) {
  const auto commits = make_view(alice, "repo", {"one", "two"});
  auto& policy = service->policy();
  // Moving main between the two archives makes them distinguishable: 100 holds the first commit,
  // 200 the last.
  git(view_path(alice, "repo"), {"update-ref", "refs/heads/main", commits.front()});
  ASSERT_TRUE(rt.block_on(policy.ensure_repo_archive(npub(alice), "repo", 100)));
  git(view_path(alice, "repo"), {"update-ref", "refs/heads/main", commits.back()});
  ASSERT_TRUE(rt.block_on(policy.ensure_repo_archive(npub(alice), "repo", 200)));
  // With the view gone, the branch read after recovery can only come from an archive.
  fs::remove_all(view_path(alice, "repo"));
  const std::string older = npub(alice) + "/repo-100.tar.gz";
  const std::string newer = npub(alice) + "/repo-200.tar.gz";
  hold(sign(alice, 1, {}, 10), alice, "repo", older, 100);
  hold(sign(alice, 1, {}, 20), alice, "repo", newer, 200);

  LogCapture logs;
  EXPECT_TRUE(recover(alice, "repo"));
  EXPECT_EQ(git::get_ref_commit(view_path(alice, "repo"), "refs/heads/main"), commits.back());
  EXPECT_EQ(logs.count("Recovery found multiple archive paths"), 1u);
  // Only the archive that was used is consumed; the older one stays on disk.
  EXPECT_TRUE(fs::exists(git_root / ".archive" / older));
  EXPECT_FALSE(fs::exists(git_root / ".archive" / newer));

  // Sorted by the number in the name, not as text, so 100 comes before 99. Equal numbers go by
  // path, n/ before o/, a repeated path appears once, and a name without a number comes last.
  EXPECT_EQ(order_archives_newest_first({"o/r-99.tar.gz", "o/r-100.tar.gz", "o/r-x.tar.gz", "o/r-20.tar.gz",
                                         "o/r-100.tar.gz", "n/r-100.tar.gz"}),
            (std::vector<std::string>{"n/r-100.tar.gz", "o/r-100.tar.gz", "o/r-99.tar.gz", "o/r-20.tar.gz",
                                      "o/r-x.tar.gz"}));
}

TEST_F(RecoveryTest, UnsafeArchiveEntriesAreRefusedAndNothingLeavesTheStagingDirectory) {
  // The place the entries try to reach. It must stay empty whatever the extraction does before it
  // refuses.
  const auto outside = dir.path / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string label;  // also part of the error
    std::vector<Entry> entries;
  };
  // Each archive opens with a proper repo.git/ entry, so the refusal is due to what follows. In
  // the first, two steps up from into/repo.git lead to the directory that holds "outside"; in the
  // third, the file would be written through the link.
  const std::vector<Case> cases{
      {"leading out of its directory", {{"repo.git/", AE_IFDIR, ""}, {"repo.git/../../outside/x", AE_IFREG, "x"}}},
      {"absolute name", {{"repo.git/", AE_IFDIR, ""}, {(outside / "x").string(), AE_IFREG, "x"}}},
      {"symbolic link", {{"repo.git/", AE_IFDIR, ""}, {"repo.git/evil", AE_IFLNK, outside.string()}, {"repo.git/evil/x", AE_IFREG, "x"}}},
      {"hard link", {{"repo.git/", AE_IFDIR, ""}, {"repo.git/h", 0, "/etc/passwd"}}},
      {"no file or directory", {{"repo.git/", AE_IFDIR, ""}, {"repo.git/dev", AE_IFCHR, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto archive = dir.path / "bad.tar.gz";
    write_tar_gz(archive, c.entries);
    const auto into = dir.path / "into";
    // A fresh target for each case, so nothing from an earlier extraction can affect the next.
    fs::remove_all(into);
    fs::create_directories(into);
    auto extracted = extract_repository_archive(archive, into, "repo.git");
    ASSERT_FALSE(extracted);
    EXPECT_NE(extracted.error().display().find(c.label), std::string::npos) << extracted.error().display();
    EXPECT_TRUE(fs::is_empty(outside));
  }

  // Through the workflow: the recovery fails, holding data and archive stay,
  // the staging directory is gone.
  const auto relative = npub(alice) + "/repo-500.tar.gz";
  const auto archive = git_root / ".archive" / relative;
  fs::create_directories(archive.parent_path());
  // The symbolic link case, now placed where a held record points to it.
  write_tar_gz(archive, cases[2].entries);
  const auto note = sign(alice, 1, {}, 10);
  hold(note, alice, "repo", relative);
  LogCapture logs;
  EXPECT_FALSE(recover(alice, "repo"));
  EXPECT_EQ(logs.count("Recovery failed restoring git archive; aborting recovery"), 1u);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(archive));
  // The archive is handled before the events. When restoring it fails, no event goes back, so the
  // whole recovery can be tried again later.
  EXPECT_FALSE(stored(note));
  EXPECT_EQ(records_for(note).size(), 1u);
  EXPECT_TRUE(staging_dirs(alice).empty());
  EXPECT_FALSE(fs::exists(view_path(alice, "repo")));

  // An archive without the repository's tree.
  write_tar_gz(archive, {{"other.git/", AE_IFDIR, ""}, {"other.git/HEAD", AE_IFREG, "ref: refs/heads/main\n"}});
  LogCapture missing;
  EXPECT_FALSE(recover(alice, "repo"));
  auto lines = missing.matching("ERROR Recovery failed restoring git archive");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("did not contain repo.git"), std::string::npos) << lines[0];
  EXPECT_TRUE(staging_dirs(alice).empty());
}

// Calls the event restore directly with hand-made records and checks which of them may be cleaned
// up and which must stay held.
TEST_F(RecoveryTest, HeldEventsGoBackUnlessCoveredOrRefusedAndPullRequestsGetTheirRefsWhereTheCommitIs) {
  // Three thin views of one family, whose objects they all see.
  make_view(alice, "repo", {});
  make_view(bob, "repo", {});
  const auto hex = alice.public_key().hex();
  const std::string a_tag = "30617:" + hex + ":repo";
  put(announcement(alice, "repo"));
  put(announcement(bob, "repo"));

  // bob's contributor repository of the identifier, named by the clone tag.
  const auto contributor = *quorl06::paths::prs_repo_path(git_root, bob.public_key(), "repo");
  // Created as a view of the same family, so it sees the commit made below without any copying.
  ASSERT_TRUE(storage.create_thin_view(*git::storage::FamilyKey::sha1("repo"), contributor));
  const auto family = storage.family_repo_path(*git::storage::FamilyKey::sha1("repo"));
  const auto tree = git(family, {"mktree"}, "");
  // Written into the family's own repository, with an empty tree and no ref of its own; all three
  // views can then resolve it.
  const std::vector<std::string> commits{git(family, {"commit-tree", tree, "-m", "pr"})};
  const auto pr = sign(
      bob, 1618, {{"a", a_tag}, {"clone", "https://relay.test/prs/" + npub(bob) + "/repo.git"}, {"c", commits.back()}},
      200);
  // The c tag is present but has no value, so there is no commit to point a ref at. The next one
  // names a commit that does not exist.
  const auto pr_no_commit = sign(bob, 1618, {{"a", a_tag}, {"c"}}, 201);
  const auto pr_missing = sign(bob, 1618, {{"a", a_tag}, {"c", std::string(40, 'b')}}, 202);
  const auto covered_pr = sign(bob, 1618, {{"a", a_tag}, {"c", commits.back()}}, 203);
  const auto already = sign(bob, 1, {}, 204);
  const auto old_state = state(alice, "repo", commits.back(), 100);
  // The stored state from time 300 outranks the held one from time 100, so the store will refuse
  // to take the older version back.
  put(state(alice, "repo", commits.back(), 300));  // replaces the held one
  put(already);
  const std::string covered_ref = "refs/nostr/" + covered_pr.id.hex();
  git(view_path(alice, "repo"), {"update-ref", covered_ref, commits.back()});
  // The pull request itself was never stored. Its author's request is what makes the held copy
  // count as covered.
  EXPECT_EQ(handle(sign(bob, 5, {{"e", covered_pr.id.hex()}}, 400)), "accept");

  std::vector<RecoveryMetadataRecord> records;
  auto record_of = [&](const Event& e) {
    auto h = rt.block_on(holding->archive_event(e, HoldingMetadata{}));
    EXPECT_TRUE(h);
    // Only the id of the held event is filled in; that is enough for the restore to find the
    // payload.
    records.push_back(RecoveryMetadataRecord{std::nullopt, pn::EventId{}, e.id});
  };
  for (const auto* e : {&pr, &pr_no_commit, &pr_missing, &covered_pr, &already, &old_state}) record_of(*e);
  records.push_back(RecoveryMetadataRecord{std::nullopt, pn::EventId{}, std::nullopt});  // no held event
  records.push_back(RecoveryMetadataRecord{std::nullopt, pn::EventId{}, sign(bob, 1, {}, 1).id});  // payload gone

  auto split = rt.block_on(service->restore_events_from_holding(records));
  auto ids = [](const std::vector<RecoveryMetadataRecord>& rs) {
    std::vector<std::optional<pn::EventId>> out;
    for (const auto& r : rs) out.push_back(r.archived_event_id);
    return out;
  };
  // Restored, covered, already stored, or without a payload: in none of these is there anything
  // left to gain from holding the record. The order follows the input.
  EXPECT_EQ(ids(split.to_clean_up), (std::vector<std::optional<pn::EventId>>{pr.id, covered_pr.id, already.id,
                                                                               std::nullopt, records.back().archived_event_id}));
  // Two pull requests whose ref could not be placed and a state the store refused. Their held
  // copies are kept.
  EXPECT_EQ(ids(split.to_keep),
            (std::vector<std::optional<pn::EventId>>{pr_no_commit.id, pr_missing.id, old_state.id}));
  // Restored pull requests are stored even when their ref could not be placed.
  EXPECT_TRUE(stored(pr));
  EXPECT_TRUE(stored(pr_no_commit));
  EXPECT_TRUE(stored(pr_missing));
  EXPECT_FALSE(stored(covered_pr));
  EXPECT_FALSE(stored(old_state));
  // Every repository that holds the commit gets the ref; the covered one loses it.
  for (const auto& repo : {view_path(alice, "repo"), view_path(bob, "repo"), contributor}) {
    EXPECT_EQ(git::get_ref_commit(repo, "refs/nostr/" + pr.id.hex()), commits.back()) << repo;
    EXPECT_FALSE(git::get_ref_commit(repo, covered_ref));
  }
}

// A view that exists again must not be overwritten by its archive; the pull-request refs are
// merged in and its branches left alone.
TEST_F(RecoveryTest, IntoALiveViewOnlyTheArchivedPullRequestRefsAreWritten) {
  const auto commits = make_view(alice, "repo", {"one", "two"});
  const std::string pr_ref = "refs/nostr/" + std::string(64, 'c');
  // Placed before the deletion so that the archive contains it.
  git(view_path(alice, "repo"), {"update-ref", pr_ref, commits.front()});
  put(announcement(alice, "repo"));
  EXPECT_EQ(handle(sign(alice, 5, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, 500)), "accept");
  ASSERT_FALSE(fs::exists(view_path(alice, "repo")));
  // Something re-created the view meanwhile, with a history of its own.
  make_view(alice, "repo", {"live"});
  // Taken before the recovery, which must leave the branch exactly here and not move it back to
  // the archived history.
  const auto live_main = git::get_ref_commit(view_path(alice, "repo"), "refs/heads/main");

  LogCapture logs;
  EXPECT_TRUE(recover(alice, "repo"));
  EXPECT_EQ(git::get_ref_commit(view_path(alice, "repo"), pr_ref), commits.front());
  EXPECT_EQ(git::get_ref_commit(view_path(alice, "repo"), "refs/heads/main"), live_main);
  auto done = logs.matching("INFO Recovery workflow completed");
  ASSERT_EQ(done.size(), 1u);
  // Counts as restored although only refs were written into the live view.
  EXPECT_NE(done[0].find("archive_restored=true"), std::string::npos) << done[0];
  EXPECT_TRUE(staging_dirs(alice).empty());
}

// Unlike an archive that fails to unpack, one that is missing or wrongly named does not abort the
// recovery; the events return without git data.
TEST_F(RecoveryTest, WithoutAUsableArchiveTheEventsStillComeBack) {
  const auto note = sign(alice, 1, {}, 10);
  // The first path leads out of the archive directory, the second is well formed but no such file
  // exists.
  for (const std::string& archive : std::vector<std::string>{"../escape.tar.gz", npub(alice) + "/repo-500.tar.gz"}) {
    SCOPED_TRACE(archive);
    hold(note, alice, "repo", archive);
    LogCapture logs;
    EXPECT_TRUE(recover(alice, "repo"));
    EXPECT_TRUE(stored(note));
    EXPECT_TRUE(records_for(note).empty());
    // The sum is one in each round: a path gets either the invalid line or the missing line, never
    // both.
    EXPECT_EQ(logs.count("Recovery archive path is invalid") + logs.count("Recovery archive file missing"), 1u);
    auto done = logs.matching("INFO Recovery workflow completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("git_ready=false"), std::string::npos) << done[0];
    EXPECT_EQ(logs.count("Recovery removed consumed git archive"), 0u);
    pn::Filter by_id;
    by_id.add_id(note.id);
    // Both rounds use the same note. Removing it straight from the store, without a deletion
    // request that would cover it, makes the next round prove its own restore.
    ASSERT_TRUE(rt.block_on(store->delete_events(std::move(by_id))));
  }
}

}  // namespace
}  // namespace vesk::testing
