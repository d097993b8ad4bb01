/*
 * Checks the container's basic behaviour and the JSON forms of its values. Copies of a Purgatory
 * share their maps and cleanup context, so a change through one copy shows in the other. The
 * container tests then cover retry delays, the lookup of pull requests by identifier, and
 * announcement expiry. The JSON tests pin the exact text and member order that are written, and
 * the error texts for values that do not fit.
 */
#include "src/purgatory/purgatory.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "src/purgatory/json_values.hpp"
#include "tests/src/purgatory/test_ids.hpp"

namespace vesk::purgatory {
namespace {

namespace pn = platform::nostr;
namespace bj = boost::json;

using namespace test_ids;

// The id must be 64 hex digits, because the parse result is dereferenced without a check.
pn::Event pr_event(std::string id_hex, std::vector<pn::Tag> tags) {
  pn::Event e;
  e.id = *pn::EventId::from_hex(id_hex);
  e.kind = 1618;
  e.tags = std::move(tags);
  return e;
}

TEST(PurgatoryTest, NewContainerIsEmptyAndCleanupContextIsSetOnce) {
  Purgatory p("/data/git");
  EXPECT_EQ(p.git_data_path(), "/data/git");
  EXPECT_TRUE(p.find_state("repo").empty());
  EXPECT_TRUE(p.all_prs().empty());
  EXPECT_FALSE(p.find_pr(std::string(64, 'a')));
  EXPECT_FALSE(p.has_pending_events("repo"));
  EXPECT_FALSE(p.prs_cleanup_ctx());

  p.set_prs_cleanup_ctx({"/first", nullptr, nullptr});
  // The second call is ignored without an error, so the context that was set first stays in force
  // for every copy.
  p.set_prs_cleanup_ctx({"/second", nullptr, nullptr});
  Purgatory clone = p;  // shares the cell and the maps
  ASSERT_TRUE(clone.prs_cleanup_ctx());
  EXPECT_EQ(clone.prs_cleanup_ctx()->git_data_path, "/first");
  clone.add_standard_pr_placeholder(std::string(64, 'e'), "c1", key('1'), "repo");
  EXPECT_TRUE(p.find_pr(std::string(64, 'e')));
}

TEST(PurgatoryTest, BackoffDoublesFromTwentySecondsUpToTwoMinutes) {
  // The delay is 20 s doubled for each attempt after the first and capped at 120: attempt 3 gives
  // 80, and attempt 4 would give 160 but stays at 120. Zero counts like one. The value of four
  // billion shows that the doubling must be bounded before it overflows.
  const std::pair<std::uint32_t, int> cases[] = {{0, 20}, {1, 20}, {2, 40}, {3, 80}, {4, 120}, {5, 120}, {4000000000u, 120}};
  for (auto [attempts, secs] : cases) {
    SyncQueueEntry e;
    e.attempts = attempts;
    EXPECT_EQ(e.backoff(), std::chrono::seconds(secs)) << attempts;
  }
}

TEST(PurgatoryTest, PrEntriesNamingIdentifierSkipPlaceholdersAndOtherRepos) {
  Purgatory p("/g");
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  p.hold_pr(a, PrPurgatoryEntry{.event = pr_event(a, {{"a", "30617:" + std::string(64, '1') + ":repo"}}), .commit = "c1"});
  // The second tag ends in repo but has kind 30618; only coordinates of kind 30617 name a
  // repository, so this entry must not match.
  p.hold_pr(b, PrPurgatoryEntry{.event = pr_event(b, {{"a", "30617:" + std::string(64, '1') + ":other"}, {"a", "30618:x:repo"}}), .commit = "c2"});
  // A placeholder whose pushed ref lives in "repo" still names no identifier.
  p.add_standard_pr_placeholder(c, "c3", key('1'), "repo");

  auto naming = p.prs_naming_identifier("repo");
  // Three entries are held, yet one matches: b fails on its tags and c has no event to read tags
  // from.
  ASSERT_EQ(naming.size(), 1u);
  EXPECT_EQ(naming[0].commit, "c1");
  EXPECT_EQ(p.all_prs().size(), 3u);
  EXPECT_TRUE(p.has_pending_events("repo"));
  EXPECT_FALSE(p.has_pending_events("third"));

  // A second push of the same ref moves the record instead of adding one.
  p.add_standard_pr_placeholder(c, "c4", key('1'), "repo");
  auto entry = p.find_pr(c);
  ASSERT_TRUE(entry);
  // Owner and identifier together form the key of a pushed ref, so c4 overwrites c3 in the same
  // record.
  ASSERT_EQ(entry->standard_refs.size(), 1u);
  EXPECT_EQ(entry->standard_refs[0].commit, "c4");
  EXPECT_FALSE(entry->event);
}

TEST(PurgatoryTest, AnnouncementExpiryIsExtendedOnlyForHeldCoordinate) {
  Purgatory p("/g");
  AnnouncementPurgatoryEntry e;
  e.owner = key('1');
  e.identifier = "repo";
  p.hold_announcement(e);
  EXPECT_TRUE(p.has_purgatory_announcement(key('1'), "repo"));
  EXPECT_FALSE(p.has_purgatory_announcement(key('2'), "repo"));
  EXPECT_TRUE(p.extend_announcement_expiry(key('1'), "repo", std::chrono::seconds(1800)));
  EXPECT_FALSE(p.extend_announcement_expiry(key('1'), "other", std::chrono::seconds(1800)));
  // The extension asks for 1800 s from now; the bound of 1700 leaves room for a slow run.
  EXPECT_GT(p.announcements_for_identifier("repo").at(0).expires_at,
            std::chrono::steady_clock::now() + std::chrono::seconds(1700));
}

TEST(PurgatoryJsonTest, ValuesRoundTripInTheirSharedForms) {
  StandardPrRef ref{key('a'), "repo", "abc"};
  // Comparing compact text, not parsed values, fixes the member order as well as the names.
  EXPECT_EQ(platform::json::compact(json::standard_pr_ref_to_json(ref)),
            R"({"owner":")" + std::string(64, 'a') + R"(","identifier":"repo","commit":"abc"})");
  EXPECT_EQ(*json::standard_pr_ref_from_json(json::standard_pr_ref_to_json(ref)), ref);
  EXPECT_TRUE(json::prs_scope_to_json(std::nullopt).is_null());
  PrsPlaceholderScope scope{key('b'), "repo"};
  EXPECT_EQ(platform::json::compact(json::prs_scope_to_json(scope)),
            R"({"submitter":")" + std::string(64, 'b') + R"(","identifier":"repo"})");
  // The outer dereference unwraps the parse result and the inner one the optional scope, since
  // null is a valid scope meaning none.
  EXPECT_EQ(**json::prs_scope_from_json(json::prs_scope_to_json(scope)), scope);

  // The odd 5 ns would be lost if any step rounded to microseconds or milliseconds.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  auto tj = json::system_time_to_json(t);
  ASSERT_TRUE(tj);
  EXPECT_EQ(platform::json::compact(*tj), R"({"secs_since_epoch":1700000000,"nanos_since_epoch":5})");
  EXPECT_EQ(*json::system_time_from_json(*tj), t);
}

TEST(PurgatoryJsonTest, ReadersAndWritersRefuseWhatDoesNotFit) {
  // One second before the epoch cannot be written, because the seconds are stored as an unsigned
  // number.
  auto before = json::system_time_to_json(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "SystemTime must be later than UNIX_EPOCH");
  // The first text holds the largest unsigned 64-bit number of seconds, too large for the clock's
  // range. The second holds nanoseconds one above the unsigned 32-bit maximum. Both are reported
  // as overflow.
  for (const char* text : {R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":0})",
                           R"({"secs_since_epoch":0,"nanos_since_epoch":4294967296})"}) {
    auto r = json::system_time_from_json(*platform::json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), "overflow deserializing SystemTime") << text;
  }

  EXPECT_EQ(*json::event_source_from_json(bj::string("Sync")), EventSource::Sync);
  // A variant may also be given as an object whose single member has a null value; any other
  // value, such as 1, is refused.
  EXPECT_EQ(*json::event_source_from_json(*platform::json::parse(R"({"Direct":null})")), EventSource::Direct);
  EXPECT_FALSE(json::event_source_from_json(bj::string("Relay")));
  EXPECT_FALSE(json::event_source_from_json(*platform::json::parse(R"({"Direct":1})")));
  EXPECT_EQ(platform::json::compact(json::event_source_to_json(EventSource::Direct)), R"("Direct")");

  // The bytes 0xff and 0xfe cannot occur in UTF-8, whereas the accented letter below is a valid
  // two-byte sequence. So it is the encoding that is checked, not whether the path is plain ASCII.
  auto bad = json::path_to_json(std::filesystem::path(std::string("/a/\xff\xfe")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(json::path_to_json("/a/é"));
}

}  // namespace
}  // namespace vesk::purgatory
