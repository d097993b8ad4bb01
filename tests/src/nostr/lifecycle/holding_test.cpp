// The holding store: held copies with their records, what is recoverable
// per scope, archive paths, and which kind-9905 events count as records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/nostr/lifecycle/holding.hpp"
#include "tests/src/nostr/lifecycle/lifecycle_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::nostr::lifecycle::HoldingMetadata;
using vesk::nostr::lifecycle::HoldingSource;
using vesk::nostr::lifecycle::HoldingStore;
using vesk::nostr::lifecycle::RecordDeletion;
using vesk::nostr::lifecycle::RecoveryMetadataRecord;
using vesk::nostr::lifecycle::RecoveryScope;
using vesk::testing::Backend;
using vesk::testing::LogCapture;

// Holds events in the backend under test and reads their records back. The fixture's `store` is
// handed to the HoldingStore, so tests can look for held copies with stored() and switch on
// failures beneath it. The store gets a key of its own, different from `user`, who signs the held
// events; the forged-record test rests on that difference.
class HoldingTest : public vesk::testing::LifecycleStoreTest {
 protected:
  void SetUp() override {
    LifecycleStoreTest::SetUp();
    holding.emplace(store, pn::Keys::generate(), dir.path / ".archive");
  }
  // Leaves `archive` unset; a test that needs one fills it in afterwards. Owners may be short
  // strings such as "aa", as they are only written to tags and compared.
  HoldingMetadata about(const std::string& owner, const std::string& identifier, std::uint64_t deleted_at,
                        HoldingSource source = HoldingSource::Nip09) {
    HoldingMetadata m;
    m.coordinate = "30617:" + owner + ":" + identifier;
    m.identifier = identifier;
    m.owner_pubkey = owner;
    m.deleted_at = deleted_at;
    m.source = source;
    return m;
  }
  pn::Event hold(const HoldingMetadata& m, pn::Kind kind = 1, pn::Tags tags = {}) {
    // An event id is a hash over author, time, kind, tags and content. Without a new time on each
    // call, two plain holds would produce the same event, and the tests could not count them
    // apart.
    auto event = sign(user, kind, std::move(tags), next_time++);
    auto held = rt.block_on(holding->archive_event(event, m));
    EXPECT_TRUE(held.has_value()) << held.error().display();
    return event;
  }
  // For use while queries succeed, since the result is dereferenced directly.
  std::vector<pn::Event> records() { return *rt.block_on(holding->records()); }

  pn::Keys user = pn::Keys::generate();
  pn::Timestamp next_time = 1000;
  std::optional<HoldingStore> holding;
};

TEST_P(HoldingTest, ARecordCarriesItsTagsInOrderWithAbsentOnesLeftOut) {
  // Coordinate, identifier, owner and archive are left unset, to show which tags a record has even
  // when nothing else is known.
  HoldingMetadata bare;
  bare.deleted_at = 50;
  bare.source = HoldingSource::Whitelist;
  auto plain = hold(bare);
  auto full_meta = about("ab", "repo", 60, HoldingSource::Nip62);
  full_meta.archive = std::make_pair(std::string("npub1x/repo-60.tar.gz"), std::uint64_t{59});
  auto full = hold(full_meta);
  auto all = records();
  ASSERT_EQ(all.size(), 2u);
  // Indexed by held id, the value of each record's first tag, so the checks do not depend on the
  // order in which records come back.
  std::map<std::string, pn::Tags> by_held;
  for (const auto& r : all) {
    EXPECT_TRUE(r.verify());
    EXPECT_EQ(r.content, "");
    by_held[r.tags[0][1]] = r.tags;
  }
  EXPECT_EQ(by_held[plain.id.hex()],
            (pn::Tags{{"e", plain.id.hex()}, {"holding-source", "whitelist"}, {"holding-deleted-at", "50"}}));
  EXPECT_EQ(by_held[full.id.hex()],
            (pn::Tags{{"e", full.id.hex()},
                      {"holding-source", "nip62"},
                      {"holding-deleted-at", "60"},
                      {"a", "30617:ab:repo"},
                      {"d", "repo"},
                      {"holding-owner-pubkey", "ab"},
                      {"holding-archive-path", "npub1x/repo-60.tar.gz"},
                      {"holding-archive-created-at", "59"}}));
  auto copy = rt.block_on(holding->archived_event(full.id));
  ASSERT_TRUE(copy.has_value() && copy->has_value());
  // The first dereference takes the result of the read, the second the copy it found.
  EXPECT_EQ(**copy, full);

  // The failure now comes from the database, and its reason, "disk full", has to survive at the
  // end of the store's own message.
  store->fail_saves = true;
  auto failed = rt.block_on(holding->archive_event(sign(user, 1, {}, 1), bare));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().ends_with(" in holding DB: disk full")) << failed.error().message();
}

TEST_P(HoldingTest, EligibilityFollowsSourceScopeAndRetention) {
  // Held out of order and with aa/one twice: the scopes below must still come back sorted by owner
  // and listed once.
  hold(about("bb", "two", 100));
  hold(about("aa", "one", 200));
  hold(about("aa", "one", 100));
  hold(about("aa", "vanished", 300, HoldingSource::Nip62));
  // With no coordinate, owner or identifier, no scope can be read from this record, so it shows up
  // in none of the results below, late as its deletion time is.
  HoldingMetadata no_scope;
  no_scope.deleted_at = 500;
  hold(no_scope);
  // The clock is set to 1000 + cutoff and the retention is 1000 s, so `cutoff` is exactly the time
  // a record must have been deleted after to be recoverable.
  auto scopes = [&](HoldingSource s, std::uint64_t cutoff) {
    return rt.block_on(holding->eligible_recovery_scopes_by_source(s, 1000s, 1000 + cutoff));
  };
  EXPECT_EQ(scopes(HoldingSource::Nip09, 50), (std::vector<RecoveryScope>{{"aa", "one"}, {"bb", "two"}}));
  // 150 rules out both records deleted at 100; aa/one stays because of its other record, deleted
  // at 200.
  EXPECT_EQ(scopes(HoldingSource::Nip09, 150), (std::vector<RecoveryScope>{{"aa", "one"}}));
  EXPECT_EQ(scopes(HoldingSource::Nip09, 200), std::vector<RecoveryScope>{});  // deleted at the cutoff: too old
  EXPECT_EQ(scopes(HoldingSource::Nip62, 0), (std::vector<RecoveryScope>{{"aa", "vanished"}}));
  // A retention longer than the clock is old keeps everything.
  EXPECT_EQ(rt.block_on(holding->eligible_recovery_scopes_by_source(HoldingSource::Nip09, 5000s, 10)).size(), 2u);

  // 1150 - 1000 = 150, so of the two aa/one records this finds the one deleted at 200.
  auto one = rt.block_on(holding->eligible_recovery_records({"aa", "one"}, 1000s, 1150));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].archive_path.has_value());
  ASSERT_TRUE(one[0].archived_event_id.has_value());

  // Deleting a record takes its held copy with it; a copy already gone
  // leaves only the record to delete.
  auto done = rt.block_on(holding->delete_recovery_record(one[0]));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The flags say, in order, whether the record and whether its held copy was deleted.
  EXPECT_EQ(*done, (RecordDeletion{true, true}));
  EXPECT_FALSE(stored(*one[0].archived_event_id));
  // The cutoff drops to 50 and lets in the record deleted at 100. The one from 200 has just been
  // deleted, so the count is again one.
  auto older = rt.block_on(holding->eligible_recovery_records({"aa", "one"}, 1000s, 1050));
  ASSERT_EQ(older.size(), 1u);
  pn::Filter copy;
  copy.add_id(*older[0].archived_event_id);
  ASSERT_TRUE(rt.block_on(store->delete_events(std::move(copy))).has_value());
  EXPECT_EQ(*rt.block_on(holding->delete_recovery_record(older[0])), (RecordDeletion{true, false}));
  EXPECT_TRUE(rt.block_on(holding->eligible_recovery_records({"aa", "one"}, 1000s, 1050)).empty());

  LogCapture log;
  // Both lookups return a plain vector, so a failed read looks the same as nothing to recover; the
  // log line is what tells them apart.
  store->fail_queries = true;
  EXPECT_TRUE(scopes(HoldingSource::Nip09, 0).empty());
  EXPECT_TRUE(rt.block_on(holding->eligible_recovery_records({"bb", "two"}, 1000s, 1000)).empty());
  EXPECT_EQ(log.count("Holding recovery failed to query metadata scopes"), 1u);
  EXPECT_EQ(log.count("Holding recovery failed to query metadata events"), 1u);
}

// A user may publish kind-9905 events of their own; held as copies, they
// must never act as records (expiry would delete the archive they name).
TEST_P(HoldingTest, AUserSignedRecordHeldAsACopyIsNeverARecord) {
  // Every tag here parses as a record's would, and the path names somebody else's archive. What
  // sets the event apart is the key that signed it.
  pn::Tags forged{{"e", std::string(64, 'f')},       {"holding-source", "nip09"},
                  {"holding-deleted-at", "900"},      {"a", "30617:victim:repo"},
                  {"d", "repo"},                      {"holding-owner-pubkey", "victim"},
                  {"holding-archive-path", "npub1victim/repo-1.tar.gz"}};
  // This leaves two kind-9905 events in the database: the forgery as a held copy, and the store's
  // own record about it. The second alone may count.
  auto held_forgery = hold(about("user", "mine", 900), 9905, forged);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(rt.block_on(holding->eligible_recovery_scopes_by_source(HoldingSource::Nip09, 1000s, 1000)),
            (std::vector<RecoveryScope>{{"user", "mine"}}));
  EXPECT_TRUE(rt.block_on(holding->eligible_recovery_records({"victim", "repo"}, 1000s, 1000)).empty());
  EXPECT_FALSE(holding->is_own_record(held_forgery));
  // Named as a record, the copy is left alone.
  auto done = rt.block_on(holding->delete_recovery_record(RecoveryMetadataRecord{std::nullopt, held_forgery.id, {}}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (RecordDeletion{false, false}));
  EXPECT_TRUE(stored(held_forgery.id));
}

// Relay databases commonly act on kind 5 (deletion) and kind 62 (vanish) as they save them. Held
// copies must stay inert, or holding a user's deletion request would erase the very events kept
// for recovery.
TEST_P(HoldingTest, HeldDeletionRequestsAndVanishRequestsActOnNothing) {
  auto in_memory = HoldingStore::in_memory();
  // One store sits on the fixture's database, the other makes its own, and the rule has to hold in
  // both.
  for (auto* h : {&*holding, &in_memory}) {
    auto victim = *pn::EventBuilder(1, "x").sign(user);
    ASSERT_TRUE(rt.block_on(h->archive_event(victim, about("u", "r", 1))).has_value());
    // All three events share one signer. Such requests concern their author's own events, so with
    // another signer the victim would survive anyway and the test would prove nothing.
    auto deletion = *pn::EventBuilder(5, "").tag({"e", victim.id.hex()}).sign(user);
    auto vanish = *pn::EventBuilder(62, "").tag({"relay", "ALL_RELAYS"}).sign(user);
    ASSERT_TRUE(rt.block_on(h->archive_event(deletion, about("u", "r", 1))).has_value());
    ASSERT_TRUE(rt.block_on(h->archive_event(vanish, about("u", "r", 1))).has_value());
    auto still = rt.block_on(h->archived_event(victim.id));
    ASSERT_TRUE(still.has_value() && still->has_value());
    // A retention of 10 s at time 5 leaves a cutoff of 0, so the three records deleted at 1 are
    // all recoverable.
    EXPECT_EQ(rt.block_on(h->eligible_recovery_records({"u", "r"}, 10s, 5)).size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, HoldingTest, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         vesk::testing::backend_name);

// One key, made on the first call, signs every event. The parsers under test read tags and do not
// ask who signed.
pn::Event metadata_with(pn::Tags tags) {
  static const auto keys = pn::Keys::generate();
  return *pn::EventBuilder(9905, "").tags(std::move(tags)).sign(keys);
}

TEST(HoldingParse, ScopesAndTheirMatches) {
  struct Case {
    pn::Tags tags;
    std::optional<RecoveryScope> scope;
  };
  // The first `a` tag with a value is tried first: kind 30617, the owner, then all that follows
  // the second colon, so "30617:abc:my:repo" gives "my:repo". If that yields no scope, the owner
  // and `d` tags together can supply one, but an empty identifier is refused there as well.
  const std::vector<Case> cases = {
      {{{"a", "30617:abc:my:repo"}}, RecoveryScope{"abc", "my:repo"}},
      {{{"a", "30618:abc:repo"}, {"holding-owner-pubkey", "own"}, {"d", "repo"}}, RecoveryScope{"own", "repo"}},
      {{{"a", "30617:abc:"}}, std::nullopt},
      {{{"a", "30617::repo"}}, std::nullopt},
      {{{"a", "30617:abc"}}, std::nullopt},
      {{{"a", "30617:abc:"}, {"holding-owner-pubkey", "abc"}, {"d", ""}}, std::nullopt},
      {{{"a"}, {"a", "30617:x:y"}}, RecoveryScope{"x", "y"}},  // a short tag is passed over
      {{{"a", "30618:q:r"}, {"a", "30617:x:y"}}, std::nullopt},  // only the first a value counts
      {{{"d", "repo"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A tag without a value has no [1], hence the fallback label. Each case needs at least one tag
    // for front().
    SCOPED_TRACE(c.tags.front().size() > 1 ? c.tags.front()[1] : "short");
    auto got = HoldingStore::parse_recovery_scope(metadata_with(c.tags));
    // Presence is settled first, so the comparison below dereferences two values that exist.
    ASSERT_EQ(got.has_value(), c.scope.has_value());
    if (got) EXPECT_TRUE(*got == *c.scope);
  }

  struct Match {
    pn::Tags tags;
    std::string owner, identifier;
    bool matches;
  };
  // Matching is looser than parsing. Either the `a` scope matches as a whole, or the `d` tag does
  // and the owner, where one is named, agrees. So a coordinate for "old" does not prevent a match
  // through `d`, while an event without tags matches nothing.
  const std::vector<Match> matches = {
      {{{"a", "30617:abc:my:repo"}}, "abc", "my:repo", true},
      {{{"a", "30617:abc:my:repo"}}, "other", "my:repo", false},
      {{{"d", "repo"}}, "anyone", "repo", true},  // no owner tag: the identifier decides
      {{{"d", "repo"}, {"holding-owner-pubkey", "abc"}}, "abc", "repo", true},
      {{{"d", "repo"}, {"holding-owner-pubkey", "abc"}}, "xyz", "repo", false},
      {{{"a", "30617:abc:old"}, {"d", "repo"}}, "abc", "repo", true},
      {{{"d", "other"}}, "abc", "repo", false},
      {{}, "abc", "repo", false},
  };
  for (const auto& m : matches) {
    EXPECT_EQ(HoldingStore::metadata_matches_recovery_scope(metadata_with(m.tags), m.owner, m.identifier), m.matches)
        << m.owner << " " << m.identifier;
  }
}

TEST(HoldingParse, NumbersSourcesIdsAndPaths) {
  const std::string id = std::string(64, '1');
  struct Case {
    pn::Tags tags;
    std::optional<std::uint64_t> deleted_at;
  };
  // The whole value has to be an unsigned 64-bit decimal, with at most one leading plus.
  // 18446744073709551615 is the largest that fits; one more must be refused, not wrapped round to
  // 0.
  const std::vector<Case> cases = {
      {{{"holding-deleted-at", "+42"}}, 42},
      {{{"holding-deleted-at", "-1"}}, std::nullopt},
      {{{"holding-deleted-at", ""}}, std::nullopt},
      {{{"holding-deleted-at", "18446744073709551616"}}, std::nullopt},
      {{{"holding-deleted-at", "18446744073709551615"}}, 18446744073709551615ull},
      {{{"holding-deleted-at", "++1"}}, std::nullopt},
      {{{"holding-deleted-at", "1 "}}, std::nullopt},
      {{{"holding-deleted-at", "x"}, {"holding-deleted-at", "7"}}, 7},  // a later valid tag is used
  };
  for (const auto& c : cases)
    EXPECT_EQ(HoldingStore::parse_holding_deleted_at(metadata_with(c.tags)), c.deleted_at) << c.tags.front()[1];

  // Repeated tags are handled in two ways. Source and held id pass over values that do not parse:
  // "NIP09" fails on its capitals and gives way to "blacklist", and "nope" gives way to the real
  // id. The archive path is the first tag's value as it stands, even when empty; refusing it is
  // left to resolve_archive_path.
  auto m = metadata_with({{"holding-source", "NIP09"},
                          {"holding-source", "blacklist"},
                          {"e", "nope"},
                          {"e", id},
                          {"holding-archive-path", ""},
                          {"holding-archive-path", "later"}});
  EXPECT_EQ(HoldingStore::parse_holding_source(m), HoldingSource::Blacklist);
  EXPECT_EQ(HoldingStore::parse_archived_event_id(m), pn::EventId::from_hex(id).value());
  EXPECT_EQ(HoldingStore::parse_archive_relative_path(m), "");
  EXPECT_FALSE(HoldingStore::parse_holding_source(metadata_with({})).has_value());
}

TEST(HoldingPaths, ArchivePathsStayUnderTheArchiveRoot) {
  const std::filesystem::path root = "/data/git/.archive";
  HoldingStore store(vesk::nostr::lifecycle::in_memory_database(), pn::Keys::generate(), root);
  struct Case {
    std::string path;
    std::optional<std::filesystem::path> resolved;
    std::string warning;
  };
  // Paths are judged by their components, not by where they end up: "a/../b" would still lie under
  // the root, yet its ".." gets it refused. A "." is accepted and kept in the result, unless the
  // path consists of nothing else.
  const std::vector<Case> cases = {
      {"npub1x/repo-1.tar.gz", root / "npub1x/repo-1.tar.gz", ""},
      {"./a/b", root / "./a/b", ""},
      {"../x", std::nullopt, "WARN Ignoring unsafe holding archive path path=../x"},
      {"a/../b", std::nullopt, "WARN Ignoring unsafe holding archive path path=a/../b"},
      {"/abs", std::nullopt, "WARN Ignoring absolute holding archive path path=/abs"},
      // Naming the root itself would name every archive at once.
      {"", std::nullopt, "WARN Ignoring unsafe holding archive path path="},
      {"./.", std::nullopt, "WARN Ignoring unsafe holding archive path path=./."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new capture for each case keeps one path's warning from counting against the next.
    LogCapture log;
    EXPECT_EQ(store.resolve_archive_path(c.path), c.resolved);
    // Comparing whole vectors means that a refused path warns exactly once and an accepted one not
    // at all.
    EXPECT_EQ(log.matching("WARN"), c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning});
  }
  LogCapture log;
  auto memory = HoldingStore::in_memory();
  // Here even the paths accepted above resolve to nothing, and silently, since the path is not
  // what is at fault.
  for (const auto& c : cases) EXPECT_FALSE(memory.archive_absolute_path(c.path).has_value());
  EXPECT_TRUE(log.lines().empty());
}

// Records count only when signed by the store's own key. A reopened store therefore has to load
// the key of the earlier run, or it would find none of its records.
TEST(HoldingLmdb, ARestartKeepsItsRecordsTrusted) {
  platform::async::Runtime rt{2};
  vesk::testing::TempDir dir;
  const auto relay = dir.path / "relay";
  const auto git = dir.path / "git";
  auto user = pn::Keys::generate();
  auto event = *pn::EventBuilder(1, "held").sign(user);
  HoldingMetadata m;
  m.coordinate = "30617:aa:repo";
  m.deleted_at = 500;
  m.archive = std::make_pair(std::string("npub1aa/repo-499.tar.gz"), std::uint64_t{499});
  // Declared outside the blocks because each block destroys its store before the next open, as a
  // restart would, and the author has to be compared across them.
  pn::PublicKey author;
  {
    auto opened = rt.block_on(HoldingStore::open_lmdb(relay, git));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->archive_root(), git / ".archive");
    // Opening settles where the archive root is but does not create the directory.
    EXPECT_FALSE(std::filesystem::exists(git / ".archive"));
    author = opened->record_author();
    ASSERT_TRUE(rt.block_on(opened->archive_event(event, m)).has_value());
  }
  const auto key_file = relay / "holding" / ".holding-key.nsec";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0600 leaves the private key readable and
  // writable by the file's owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    auto reopened = rt.block_on(HoldingStore::open_lmdb(relay, git));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    EXPECT_EQ(reopened->record_author(), author);
    // 550 - 100 = 450, and the record was deleted at 500, so it is still within its retention.
    auto records = rt.block_on(reopened->eligible_recovery_records({"aa", "repo"}, 100s, 550));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].archive_path, "npub1aa/repo-499.tar.gz");
    EXPECT_EQ(records[0].archived_event_id, event.id);
    // The record stores a relative path, which becomes absolute against the root derived from this
    // open's `git` directory.
    EXPECT_EQ(reopened->archive_absolute_path(*records[0].archive_path), git / ".archive/npub1aa/repo-499.tar.gz");
  }

  // A key file that is not a key stops the open instead of starting over
  // with a new key (which would leave every record untrusted).
  std::ofstream(key_file, std::ios::trunc) << "not a key";
  auto broken = rt.block_on(HoldingStore::open_lmdb(relay, git));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "Failed to load holding key " + key_file.string());

  // A regular file stands where the relay directory should be, so no directory can be made beneath
  // it. Unlike a permission failure, this also works when the tests run as root. The system's
  // reason after the last colon is not compared, as its wording can differ.
  std::ofstream(dir.path / "file");
  auto blocked = rt.block_on(HoldingStore::open_lmdb(dir.path / "file", git));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("Failed to create holding directory " +
                                                    (dir.path / "file" / "holding").string() + ": "));
}

}  // namespace
