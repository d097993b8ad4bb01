/*
 * Runs archiving, holding and deletion against the fixture's stores and real git directories, then
 * checks both what is gone and what is still on disk. Tests enter either through handle(), the
 * whole path of a signed kind 5 request, or through the service's policy, which exposes the single
 * steps and their counts. In both, an event leaves the main store after its copy is in the holding
 * store, and an announcement also needs its repository's archive first. A failure at either step
 * therefore leaves the event where it was. Archives land at
 * <git_root>/.archive/<npub>/<identifier>-<seconds>.tar.gz.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::nostr::lifecycle::HoldingSource;
using vesk::nostr::lifecycle::deletion::ArchivedIds;
using vesk::nostr::lifecycle::deletion::DeletionOutcome;
using vesk::testing::git;

class ArchivalTest : public vesk::testing::DeletionFixture {};

// A closing newline adds no empty last entry, so "a/\nb\n" gives two lines and empty output gives
// none. The archive test relies on that when it asserts that the listing is not empty.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard output of a program; fails the test when it fails.
std::string run_tool(std::string program, std::vector<std::string> args) {
  platform::process::Command cmd(std::move(program), std::move(args));
  auto r = platform::process::run_capture(cmd);
  // EXPECT records the failure and goes on, so the return below still has to cope with a program
  // that could not be run; the caller then gets an empty string.
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().display());
  return r ? r->stdout_data : std::string();
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, which is why the caller asserts the size before it indexes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ArchivalTest, ArchiveHoldsOneTopDirectoryUnderAStableGzipHeader) {
  // The dot in the identifier is deliberate input: a name built by replacing an extension would
  // lose ".repo", and the checks below expect "my.repo" whole in both the file name and the top
  // directory.
  make_view(alice, "my.repo");
  auto& policy = service->policy();
  auto made = rt.block_on(policy.ensure_repo_archive(npub(alice), "my.repo", 1234));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first, npub(alice) + "/my.repo-1234.tar.gz");
  const auto archive = git_root / ".archive" / made->first;
  ASSERT_TRUE(fs::is_regular_file(archive));
  EXPECT_FALSE(fs::exists(git_root / ".archive" / npub(alice) / "my.repo-1234.tar.tar.gz.tmp"));

  auto entries = lines(run_tool("tar", {"-tzf", archive.string()}));
  ASSERT_FALSE(entries.empty());
  // The directory comes first and every other entry lies below it, so unpacking creates exactly
  // one directory, my.repo.git.
  EXPECT_EQ(entries.front(), "my.repo.git/");
  for (const auto& entry : entries) EXPECT_TRUE(entry.starts_with("my.repo.git/")) << entry;
  EXPECT_NE(std::find(entries.begin(), entries.end(), "my.repo.git/HEAD"), entries.end());
  // Git's alternates file names other object directories to read from, so its presence shows that
  // the archive carries the view's link to objects kept outside it.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "my.repo.git/objects/info/alternates"), entries.end());

  // RFC 1952: magic, deflate, no flags (no name, comment or extra), mtime 0.
  const auto bytes = read_file(archive);
  // Ten bytes is the length of the fixed gzip header, so the indexing below stays in range.
  ASSERT_GE(bytes.size(), 10u);
  // The cast matters where char is signed: 0x8b would read as -117 and never equal 139. The values
  // 8 and 0 below need no cast.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(bytes[2], 8);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));

  // The same second again reuses the file; no repository gives nothing and
  // creates no directory.
  fs::resize_file(archive, 3);
  // The file was cut to three bytes as a marker. Had this call written the archive anew, the size
  // would no longer be 3.
  auto again = rt.block_on(policy.ensure_repo_archive(npub(alice), "my.repo", 1234));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, made->first);
  EXPECT_EQ(fs::file_size(archive), 3u);
  EXPECT_FALSE(rt.block_on(policy.ensure_repo_archive(npub(bob), "my.repo", 1234)));
  EXPECT_FALSE(fs::exists(git_root / ".archive" / npub(bob)));
}

TEST_F(ArchivalTest, AnnouncementDeletionHoldsEverythingWithItsArchiveThenRemovesTheRepository) {
  const auto commits = make_view(alice, "repo");
  const auto ann = announcement(alice, "repo");
  // Both events (100 and 150) are older than the request at 500, so its cutoff covers them. The
  // same 500 returns as the archive's suffix and as holding-deleted-at.
  const auto st = state(alice, "repo", commits.back(), 150);
  put(ann);
  put(st);
  const auto hex = alice.public_key().hex();

  EXPECT_EQ(handle(sign(alice, 5, {{"a", "30617:" + hex + ":repo"}}, 500)), "accept");
  EXPECT_FALSE(stored(ann));
  EXPECT_FALSE(stored(st));  // no announcement anchors it any more
  EXPECT_FALSE(fs::exists(view_path(alice, "repo")));
  EXPECT_FALSE(fs::exists(git_root / npub(alice)));  // its last repository went
  const std::string relative = npub(alice) + "/repo-500.tar.gz";
  EXPECT_TRUE(fs::is_regular_file(git_root / ".archive" / relative));

  auto records = records_for(ann);
  ASSERT_EQ(records.size(), 1u);
  const auto& tags = records[0].tags;
  // Tags are compared by position, so a new or moved tag in the holding record fails here. For the
  // last one only the name is checked, because the test does not set its value.
  ASSERT_EQ(tags.size(), 8u);
  EXPECT_EQ(tags[0], (pn::Tag{"e", ann.id.hex()}));
  EXPECT_EQ(tags[1], (pn::Tag{"holding-source", "nip09"}));
  EXPECT_EQ(tags[2], (pn::Tag{"holding-deleted-at", "500"}));
  EXPECT_EQ(tags[3], (pn::Tag{"a", "30617:" + hex + ":repo"}));
  EXPECT_EQ(tags[4], (pn::Tag{"d", "repo"}));
  EXPECT_EQ(tags[5], (pn::Tag{"holding-owner-pubkey", hex}));
  EXPECT_EQ(tags[6], (pn::Tag{"holding-archive-path", relative}));
  EXPECT_EQ(tags[7][0], "holding-archive-created-at");
  // Two layers: the outer one tells whether the lookup worked, the inner one whether the event was
  // found. Both are needed to show that the event itself is held beside its record.
  auto held = rt.block_on(holding->archived_event(ann.id));
  ASSERT_TRUE(held && held->has_value());
  // The state's record names its identifier only.
  auto state_records = records_for(st);
  ASSERT_EQ(state_records.size(), 1u);
  EXPECT_EQ(state_records[0].tags,
            (pn::Tags{{"e", st.id.hex()}, {"holding-source", "nip09"}, {"holding-deleted-at", "500"}, {"d", "repo"}}));
}

TEST_F(ArchivalTest, FailedArchiveDeletesNoVersionAndKeepsTheRepository) {
  make_view(alice, "repo");
  const auto ann = announcement(alice, "repo");
  const auto note = sign(alice, 1, {}, 100);
  put(ann);
  put(note);
  // Nothing can be created under .archive.
  std::ofstream(git_root / ".archive") << "not a directory";

  // The answer is "accept" even though the archive can't be made; what was really deleted shows
  // only in the stores and on disk.
  EXPECT_EQ(handle(sign(alice, 5, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, 500)), "accept");
  EXPECT_TRUE(stored(ann));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
  EXPECT_TRUE(records_for(ann).empty());

  // Named by id beside another event: the other event still goes.
  ArchivedIds archived;
  pn::Filter both;
  both.add_id(ann.id).add_id(note.id);
  auto outcome = rt.block_on(service->policy().archive_and_delete_filter(std::move(both), {}, archived, "test"));
  // The first count is the one event deleted (the note), the third the one left in place because
  // its archive failed (the announcement).
  EXPECT_EQ(outcome, (DeletionOutcome{1, 0, 1, 0}));
  EXPECT_TRUE(stored(ann));
  EXPECT_FALSE(stored(note));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
}

TEST_F(ArchivalTest, AFailedHoldLeavesThatEventAndAlreadyHeldOnesAreNotHeldTwice) {
  const auto kept = sign(alice, 1, {{"t", "kept"}}, 100);
  const auto gone = sign(alice, 1, {{"t", "gone"}}, 101);
  const auto held_before = sign(alice, 1, {{"t", "held"}}, 102);
  put(kept);
  put(gone);
  put(held_before);
  // The match is on the event's own id, so what fails is saving the event itself into the holding
  // database, not saving a record about it, which has a different id.
  holding_db->fail_save_when = [&](const pn::Event& e) { return e.id == kept.id; };
  // Listing the id beforehand stands for an event held earlier in the same run. It is still
  // deleted and counted, giving 2 with "gone", but gets no record.
  ArchivedIds archived{held_before.id};
  pn::Filter all;
  all.add_author(alice.public_key());
  auto outcome = rt.block_on(service->policy().archive_and_delete_filter(std::move(all), {}, archived, "test"));
  EXPECT_EQ(outcome, (DeletionOutcome{2, 0, 1, 0}));
  EXPECT_TRUE(stored(kept));
  EXPECT_FALSE(stored(gone));
  EXPECT_FALSE(stored(held_before));
  EXPECT_EQ(records_for(gone).size(), 1u);
  EXPECT_TRUE(records_for(held_before).empty());

  // A filter that matches nothing changes nothing; a failed query counts.
  pn::Filter none;
  none.add_author(bob.public_key());
  EXPECT_EQ(rt.block_on(service->policy().archive_and_delete_filter(std::move(none), {}, archived, "test")),
            DeletionOutcome{});
  // Nothing switches this off again, so it has to stay the last check of the test. The failed
  // query shows up in the fourth count.
  store->fail_queries = true;
  pn::Filter any;
  EXPECT_EQ(rt.block_on(service->policy().archive_and_delete_filter(std::move(any), {}, archived, "test")),
            (DeletionOutcome{0, 0, 0, 1}));
}

TEST_F(ArchivalTest, CoordinatesOutsideTheirOwnReplaceableKindsDeleteNothing) {
  const auto hex = alice.public_key().hex();
  const auto note = sign(alice, 1, {}, 100);
  const auto request = sign(alice, 5, {{"e", std::string(64, '1')}}, 100);
  const auto old_state = state(alice, "repo", std::string(40, 'a'), 100);
  const auto other_state = state(alice, "other", std::string(40, 'c'), 100);
  put(note);
  put(request);
  put(old_state);
  put(other_state);
  auto& policy = service->policy();
  struct Case {
    std::string coordinate;
    std::uint64_t cutoff;
    std::uint64_t deleted;
  };
  // In order: two kinds that have no coordinates, another author's key, a missing identifier part,
  // an event newer than the cutoff (100 against 99), and a match written with a plus sign. The
  // match must come last: it deletes old_state, and without that event the cutoff case would pass
  // for lack of anything to delete.
  for (const auto& c : std::vector<Case>{{"1:" + hex + ":", 500, 0},
                                         {"5:" + hex + ":", 500, 0},
                                         {"30618:" + bob.public_key().hex() + ":repo", 500, 0},
                                         {"30618:" + hex, 500, 0},
                                         {"30618:" + hex + ":repo", 99, 0},  // created after the cutoff
                                         {"+30618:" + hex + ":repo", 500, 1}}) {
    // A fresh set per case, so that no case sees ids held by an earlier one.
    ArchivedIds archived;
    auto outcome = rt.block_on(policy.delete_coordinate_from_main_db(c.coordinate, alice.public_key(), c.cutoff,
                                                                     HoldingSource::Nip09, archived));
    EXPECT_EQ(outcome.main_db_deleted, c.deleted) << c.coordinate;
  }
  EXPECT_TRUE(stored(note));
  EXPECT_TRUE(stored(request));
  EXPECT_TRUE(stored(other_state));
  EXPECT_FALSE(stored(old_state));
  // Through a request the same.
  EXPECT_EQ(handle(sign(alice, 5, {{"a", "1:" + hex + ":"}}, 1000)), "accept");
  // The request's time, 1000, is well after the note's 100, so it is the kind in the coordinate
  // that protects the note and not the cutoff.
  EXPECT_TRUE(stored(note));
}

TEST_F(ArchivalTest, IdentifiersThatClimbOutReachNoPath) {
  // A directory where "<npub>/../x.git" would point.
  const auto outside = git_root / "x.git";
  // Run from dir.path because the target does not exist until this command creates it.
  git(dir.path, {"init", "--bare", "--quiet", outside.string()});
  auto blob = git(outside, {"hash-object", "-w", "--stdin"}, std::string("x\n"));
  auto tree = git(outside, {"mktree"}, "100644 blob " + blob + "\tx\n");
  auto commit = git(outside, {"commit-tree", tree, "-m", "x"});
  const auto hex = alice.public_key().hex();
  const auto pr = sign(alice, 1618, {{"a", "30617:" + hex + ":../x"}, {"c", commit}}, 100);
  // This ref is the bait: a deletion that followed "../x" to this repository would have the pull
  // request's own ref to remove here.
  git(outside, {"update-ref", "refs/nostr/" + pr.id.hex(), commit});
  const auto bad = sign(alice, 30617, {{"d", "../x"}}, 100);
  put(pr);
  put(bad);

  // One request names the pull request by id and the climbing address. The event goes, while the
  // ref, the repository and the absence of .archive show that no path was derived from "../x".
  EXPECT_EQ(handle(sign(alice, 5, {{"e", pr.id.hex()}, {"a", "30617:" + hex + ":../x"}}, 500)), "accept");
  EXPECT_FALSE(stored(pr));
  EXPECT_EQ(git(outside, {"rev-parse", "refs/nostr/" + pr.id.hex()}), commit);
  EXPECT_TRUE(fs::exists(outside / "HEAD"));
  EXPECT_FALSE(fs::exists(git_root / ".archive"));
  // The path helpers are also called directly, with the climbing part once in the identifier and
  // once, in the last call, in the owner's place.
  EXPECT_FALSE(rt.block_on(service->policy().ensure_repo_archive(npub(alice), "../x", 1)));
  EXPECT_FALSE(service->policy().repo_path_for_owner_and_identifier(npub(alice), "../x"));
  EXPECT_FALSE(service->policy().archive_output_path("../..", "x", 1));
}

}  // namespace
