/*
 * Tests how purgatory is saved to a JSON file and restored after a restart. Saving captures the
 * entries with expiries as seconds after the save, writes a document in a fixed layout and
 * replaces the file. Restoring parses the whole document first and only then merges it, turning
 * offsets back into steady-clock times less the time spent down. The tests cover each stage alone
 * and the full path through a file, including a deletion gate that can keep events out, the check
 * of repository paths and failures that must leave both memory and file unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/async/runtime.hpp"
#include "platform/base/encoding.hpp"
#include "platform/nostr/nip19.hpp"
#include "tests/support/log_capture.hpp"
#include "src/purgatory/persistence.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/purgatory/snapshot.hpp"
#include "src/purgatory/snapshot_format.hpp"
#include "tests/src/purgatory/test_ids.hpp"

namespace vesk::purgatory {
namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;

using namespace test_ids;

pn::Event event(char id_char, pn::Kind kind, pn::Tags tags = {}) {
  pn::Event e;
  e.id = id(id_char);
  e.pubkey = key('1');
  e.created_at = 1700000000;
  e.kind = kind;
  e.tags = std::move(tags);
  // The quotes and the line end must be escaped in the file, so a round trip also proves the
  // escaping.
  e.content = "held \"quoted\"\n";
  return e;
}

// Each test gets its own randomly named directory, which serves as the git root and holds the
// snapshot file. The repository in it is an empty directory; that is enough for the restore, which
// needs the path to exist.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-snapshot-" + platform::random_alnum(10));
    fs::create_directories(dir_ / "npub1/repo.git");
    file_ = dir_ / "purgatory-state.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_, file_;
};

// A document around the given members, each either a full "key": value
// text or empty for the minimal default.
std::string doc(std::string extra = "", std::string states = R"("state_events": {})",
                std::string saved = R"("saved_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0})") {
  // Some cases splice this text by position: the first 13 characters must stay the opening brace,
  // the version key and the digit 1. An empty states argument leaves that field out altogether,
  // which is how its absence is tested.
  std::string out = "{\"version\": 1, " + saved;
  if (!states.empty()) out += ", " + states;
  out += R"(, "pr_events": {}, "expired_events": {})";
  if (!extra.empty()) out += ", " + extra;
  return out + "}";
}

TEST(SnapshotFormatTest, EmptyPurgatoryIsWrittenInTheFixedLayout) {
  snapshot::Document d;
  // The 250 ns are kept apart from the whole seconds in the expected text, so no rounding may
  // happen on the way.
  d.saved_at = SysTime(seconds(1700000000) + std::chrono::nanoseconds(250));
  auto text = snapshot::write_document(d);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"saved_at\": {\n"
            "    \"secs_since_epoch\": 1700000000,\n"
            "    \"nanos_since_epoch\": 250\n"
            "  },\n"
            "  \"announcement_purgatory\": {},\n"
            "  \"state_events\": {},\n"
            "  \"pr_events\": {},\n"
            "  \"expired_events\": {}\n"
            "}");
}

TEST(SnapshotFormatTest, PlaceholderRecordWritesEveryMemberInOrder) {
  snapshot::Document d;
  d.saved_at = SysTime(seconds(1));
  // Members not set here are written with their defaults: no event, source Direct, a creation
  // offset of 0 and a null scope. The writer leaves none of them out, although the reader would
  // accept the record without most of them.
  snapshot::PrRecord r;
  r.commit = "c1";
  r.expires_at_offset_secs = 7;
  r.standard_refs = {{key('2'), "repo", "c2"}};
  d.pr_events[hex('e')] = r;
  auto text = snapshot::write_document(d);
  ASSERT_TRUE(text);
  const std::string expected = "  \"pr_events\": {\n"
                               "    \"" + hex('e') + "\": {\n"
                               "      \"event\": null,\n"
                               "      \"commit\": \"c1\",\n"
                               "      \"created_at_offset_secs\": 0,\n"
                               "      \"expires_at_offset_secs\": 7,\n"
                               "      \"source\": \"Direct\",\n"
                               "      \"prs_scope\": null,\n"
                               "      \"standard_refs\": [\n"
                               "        {\n"
                               "          \"owner\": \"" + hex('2') + "\",\n"
                               "          \"identifier\": \"repo\",\n"
                               "          \"commit\": \"c2\"\n"
                               "        }\n"
                               "      ]\n"
                               "    }\n"
                               "  },\n";
  // Only this block is compared; its closing brace and comma also show that the expired events
  // follow it.
  EXPECT_NE(text->find(expected), std::string::npos) << *text;
}

TEST_F(SnapshotTest, RoundTripKeepsEveryEntryButSoftExpiredAnnouncements) {
  Purgatory p(dir_.string());
  p.add_announcement(event('a', 30617, {{"d", "repo"}}), "repo", key('1'), dir_ / "npub1/repo.git",
                     {"wss://r1", "wss://r2"});
  p.add_announcement(event('b', 30617), "gone", key('2'), dir_ / "npub2/gone.git", {});
  // Marks the entry directly through the map instead of waiting for its expiry to pass.
  p.announcements().modify({key('2'), "gone"}, [](AnnouncementPurgatoryEntry& e) { e.soft_expired = true; });
  p.add_state(event('c', 30618), "repo", key('1'), EventSource::Sync);
  p.add_state(event('d', 30618), "repo", key('3'), EventSource::Direct);
  p.add_pr(event('e', 1618, {{"a", "30617:" + hex('1') + ":repo"}}), hex('e'), "commit-e", EventSource::Sync);
  p.add_prs_pr_placeholder(hex('f'), "commit-f", key('5'), "repo");
  // The contributor and the standard push meet in one placeholder, so the file must carry a scope
  // and a ref together, with commit-f on the entry and commit-g on the ref.
  p.add_standard_pr_placeholder(hex('f'), "commit-g", key('1'), "repo");
  p.expired_events().insert_or_assign(id('9'), Clock::now() - seconds(30));

  ASSERT_TRUE(p.save_to_disk(file_));
  EXPECT_EQ(read().back(), '}');  // no newline after the document
  // The soft-expired announcement is already left out when saving. Its absence after the restore
  // alone would not show that, since its repository directory does not exist either.
  EXPECT_EQ(read().find("\"" + hex('b') + "\""), std::string::npos);

  Purgatory q(dir_.string());
  // Taken before the restore so that it is a lower bound for the times the restore assigns.
  const auto before = Clock::now();
  auto restored = q.restore_from_disk(file_);
  ASSERT_TRUE(restored) << restored.error().display();

  auto ann = q.find_announcement(key('1'), "repo");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->event.to_json(), p.find_announcement(key('1'), "repo")->event.to_json());
  EXPECT_EQ(ann->repo_path, dir_ / "npub1/repo.git");
  EXPECT_EQ(ann->relays, (std::set<std::string>{"wss://r1", "wss://r2"}));
  EXPECT_GE(ann->created_at, before);  // restored entries start at the restore time
  // The entry was added with about 1800 s to live; truncating to whole seconds and the short time
  // between save and restore cost a little, hence 1790.
  EXPECT_GE(ann->expires_at, before + seconds(1790));
  EXPECT_FALSE(q.has_purgatory_announcement(key('2'), "gone"));

  auto states = q.find_state("repo");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].event.id, id('c'));
  EXPECT_EQ(states[0].source, EventSource::Sync);
  EXPECT_EQ(states[1].author, key('3'));
  EXPECT_EQ(states[1].event.content, "held \"quoted\"\n");

  auto pr = q.find_pr(hex('e'));
  // The first half stops the test if the entry is absent, before its event is looked at.
  ASSERT_TRUE(pr && pr->event);
  EXPECT_EQ(pr->event->tags, p.find_pr(hex('e'))->event->tags);
  EXPECT_EQ(pr->commit, "commit-e");
  EXPECT_EQ(pr->source, EventSource::Sync);
  auto placeholder = q.find_pr(hex('f'));
  ASSERT_TRUE(placeholder);
  EXPECT_FALSE(placeholder->event);
  EXPECT_EQ(placeholder->prs_scope, (PrsPlaceholderScope{key('5'), "repo"}));
  EXPECT_EQ(placeholder->standard_refs, (std::vector<StandardPrRef>{{key('1'), "repo", "commit-g"}}));
  EXPECT_EQ(placeholder->commit, "commit-f");

  ASSERT_TRUE(q.is_expired(id('9')));
  const auto expired_at = *q.expired_events().get(id('9'));
  // The id expired 30 s before the save, and its age must carry over. The window of 29 to 40 s
  // absorbs the time the test itself takes.
  EXPECT_LE(expired_at, Clock::now() - seconds(29));
  EXPECT_GE(expired_at, before - seconds(40));
  // Restoring queues nothing; the server start does that.
  EXPECT_TRUE(q.sync_queue().empty());
}

// The deletion gate as the server's restore asks it: refuses the listed ids,
// and its look fails for one more.
class ListGate final : public nostr::lifecycle::DeletionGate {
 public:
  std::set<pn::EventId> refused;
  std::optional<pn::EventId> failing;
  std::vector<pn::EventId> asked;
  boost::asio::awaitable<platform::Result<bool>> admits(const pn::Event& e) override {
    // Recorded before the answer is decided, so an event whose look fails is counted as asked too.
    asked.push_back(e.id);
    if (failing == e.id) co_return platform::fail("lookup failed");
    co_return !refused.contains(e.id);
  }
  boost::asio::awaitable<std::optional<std::string>> refuses_pull_request_ref(pn::EventId, pn::PublicKey,
                                                                             std::optional<pn::Event>) override {
    // No pull request ref is refused here; the restore test sets up nothing but event answers.
    co_return std::nullopt;
  }
};

TEST_F(SnapshotTest, TheStartRestoresOnlyWhatTheDeletionGateAdmits) {
  Purgatory p(dir_.string());
  p.add_announcement(event('a', 30617, {{"d", "repo"}}), "repo", key('1'), dir_ / "npub1/repo.git", {});
  p.add_state(event('c', 30618), "repo", key('1'), EventSource::Direct);
  p.add_state(event('d', 30618), "repo", key('1'), EventSource::Direct);
  p.add_state(event('b', 30618), "other", key('1'), EventSource::Direct);
  p.add_pr(event('e', 1618), hex('e'), "commit-e", EventSource::Direct);
  p.add_pr(event('8', 1618), hex('8'), "commit-8", EventSource::Direct);
  p.add_prs_pr_placeholder(hex('f'), "commit-f", key('5'), "repo");
  ASSERT_TRUE(p.save_to_disk(file_));

  ListGate gate;
  // The refusals hit different shapes: c shares its list with d, b is the only state of its
  // identifier, and e is a pull request.
  gate.refused = {id('c'), id('b'), id('e')};
  gate.failing = id('8');
  platform::async::Runtime rt(1);
  Purgatory q(dir_.string());
  auto restored = rt.block_on(snapshot::restore_admitted(q, file_, &gate));
  ASSERT_TRUE(restored) << restored.error().display();
  // Every held event was asked about; the placeholder carries none.
  EXPECT_EQ(gate.asked.size(), 6u);
  EXPECT_TRUE(q.find_announcement(key('1'), "repo"));
  auto states = q.find_state("repo");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].event.id, id('d'));
  // An identifier left without states has no list.
  EXPECT_TRUE(q.find_state("other").empty());
  // Counts the identifiers in the map, so an empty list left under other would show here even
  // though the lookup above cannot tell the difference.
  EXPECT_EQ(q.states().size(), 1u);
  // A refused pull request and one whose look failed stay out, as the gate
  // keeps out an incoming copy when its look fails.
  EXPECT_FALSE(q.find_pr(hex('e')));
  EXPECT_FALSE(q.find_pr(hex('8')));
  // A placeholder has no event to ask about, so the gate cannot keep it out.
  ASSERT_TRUE(q.find_pr(hex('f')));

  // Without a gate, everything comes back.
  Purgatory all(dir_.string());
  ASSERT_TRUE(rt.block_on(snapshot::restore_admitted(all, file_, nullptr)));
  EXPECT_EQ(all.find_state("repo").size(), 2u);
  EXPECT_TRUE(all.find_pr(hex('e')));
  // A missing file is an error, and nothing changed.
  EXPECT_FALSE(rt.block_on(snapshot::restore_admitted(q, dir_ / "absent.json", &gate)));
}

TEST(SnapshotOffsetsTest, OffsetsCountForwardFromTheSaveAndLoseTheDowntime) {
  Purgatory p("/g");
  // The two values stand for the same moment on the steady and the wall clock. Passing both in
  // makes the results exact, with no slack for the running time.
  const MonoTime m = Clock::now();
  const SysTime w = SysTime(seconds(1700000000));
  // An expiry 100.6 s ahead is cut down to 100 whole seconds, and a creation time in the past is
  // stored as 0.
  p.hold_state({event('c', 30618), "repo", key('1'), m - seconds(5), m + milliseconds(100600), EventSource::Direct});
  // Already expired at the save, so its offset is held at 0 and does not go negative or wrap
  // around as an unsigned number.
  p.hold_state({event('d', 30618), "repo", key('1'), m - seconds(50), m - seconds(1), EventSource::Direct});
  p.expired_events().insert_or_assign(id('8'), m - seconds(30));
  p.expired_events().insert_or_assign(id('9'), m + seconds(30));  // later than the save: counts as now

  const auto d = snapshot::capture(p, w, m);
  const auto& list = d.state_events.at("repo");
  EXPECT_EQ(list[0].created_at_offset_secs, 0u);
  EXPECT_EQ(list[0].expires_at_offset_secs, 100u);
  EXPECT_EQ(list[1].expires_at_offset_secs, 0u);
  EXPECT_EQ(d.expired_events.at(hex('8')), w - seconds(30));
  EXPECT_EQ(d.expired_events.at(hex('9')), w);

  const MonoTime n = m + seconds(1000);  // another process's clock
  struct Case {
    milliseconds downtime;
    milliseconds expires_after_restore;
  };
  // The saved offset of 100 s shrinks by the downtime: 40.25 s down leaves 59.75 s. At 100 s or
  // more nothing is left, and the entry is due at once. A clock set back by 60 s counts as no
  // downtime, so the full 100 s remain.
  const Case cases[] = {{milliseconds(40250), milliseconds(59750)},
                        {milliseconds(100000), milliseconds(0)},
                        {milliseconds(500000), milliseconds(0)},
                        {milliseconds(-60000), milliseconds(100000)}};  // clock set back
  for (const auto& c : cases) {
    SCOPED_TRACE(c.downtime.count());
    Purgatory q("/g");
    // The wall clock is passed as a function, which lets the test choose how long the process
    // appears to have been down.
    snapshot::apply(q, d, n, [&] { return w + c.downtime; });
    auto restored = q.find_state("repo");
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0].created_at, n);
    EXPECT_EQ(restored[0].expires_at, n + c.expires_after_restore);
    EXPECT_EQ(restored[1].expires_at, n);
    // Expired ids keep their age; one stored later than the wall clock is
    // as old as the restore.
    const bool set_back = c.downtime.count() < 0;
    // Id 8 was 30 s old at the save, so after 40.25 s down it is 70.25 s old. With the clock set
    // back by 60 s, its stamp of 30 s before the save lies in the future and it counts as expired
    // at the restore.
    EXPECT_EQ(*q.expired_events().get(id('8')), set_back ? n : n - seconds(30) - c.downtime);
    EXPECT_EQ(*q.expired_events().get(id('9')), set_back ? n : n - c.downtime);
  }
  // Of the 5 s left at the save, 2 s passed while down, so 3 s remain.
  EXPECT_EQ(persistence::offset_to_instant(seconds(5), w, n, w + seconds(2)), n + seconds(3));
}

TEST_F(SnapshotTest, ReadingRulesRefuseFaultsAndTolerateTheRest) {
  // Wraps one pull request record in an otherwise valid document, so an error can come only from
  // that record. Its key need not be an event id, because parsing does not check it.
  auto with_pr = [&](std::string pr) {
    return R"({"version": 1, "saved_at": {"secs_since_epoch": 5, "nanos_since_epoch": 0}, "state_events": {},)" +
           std::string(" \"pr_events\": {\"k\": ") + pr + R"(}, "expired_events": {}})";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the document is read
  };
  // Objects may also be given as arrays in member order. A record of four elements is enough
  // because source, scope and refs have defaults; with three the expiry offset is absent and it is
  // refused. Unknown members are ignored in a record but refused in saved_at, and a field given
  // twice is an error in both the root and a record.
  const Case cases[] = {
      {"minimal document", doc(), ""},
      {"empty file", "", "EOF while parsing a value"},
      {"not JSON", "{\"version\": 1,", "at line 1"},
      {"trailing characters", doc() + "\n{}", "trailing characters at line 2"},
      {"missing state_events", doc("", ""), "missing field `state_events`"},
      {"version given twice", "{\"version\": 1, " + doc().substr(1), "duplicate field `version`"},
      {"negative version", "{\"version\": -1" + doc().substr(13), "invalid value: integer `-1`, expected u32"},
      {"fractional offset", with_pr(R"({"commit": "c", "created_at_offset_secs": 1.5, "expires_at_offset_secs": 0})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"unknown member in a record", with_pr(R"({"commit": "c", "x": [1], "created_at_offset_secs": 0,
                                                  "expires_at_offset_secs": 0})"), ""},
      {"field twice in a record", with_pr(R"({"commit": "c", "commit": "d", "created_at_offset_secs": 0,
                                               "expires_at_offset_secs": 0})"), "duplicate field `commit`"},
      {"unknown source", with_pr(R"({"commit": "c", "created_at_offset_secs": 0, "expires_at_offset_secs": 0,
                                      "source": "Relay"})"), "unknown variant `Relay`"},
      {"bad scope key", with_pr(R"({"commit": "c", "created_at_offset_secs": 0, "expires_at_offset_secs": 0,
                                     "prs_scope": {"submitter": "xyz", "identifier": "r"}})"), "public key"},
      {"record as an array", with_pr(R"([null, "c", 0, 0])"), ""},
      {"record array too short", with_pr(R"([null, "c", 0])"),
       "invalid length 3, expected struct SerializablePrPurgatoryEntry with 7 elements"},
      {"root as an array too short", R"([1, {"secs_since_epoch": 1, "nanos_since_epoch": 0}])",
       "invalid length 2, expected struct PurgatoryState with 6 elements"},
      {"unknown member in saved_at",
       doc("", R"("state_events": {})", R"("saved_at": {"secs_since_epoch": 1, "nanos_since_epoch": 0, "x": 1})"),
       "unknown field `x`"},
      {"saved_at beyond the clock",
       doc("", R"("state_events": {})", R"("saved_at": {"secs_since_epoch": 18446744073709551615, "nanos_since_epoch": 0})"),
       "overflow deserializing SystemTime"},
      {"saved_at as a pair", doc("", R"("state_events": {})", R"("saved_at": [5, 1500000000])"), ""},
      {"state entry without source",
       doc("", R"("state_events": {"repo": [[)" + event('c', 30618).to_json() + R"(, "repo", ")" + hex('1') +
                   R"(", 0, 9]]})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stops at the parser, so nothing here depends on a Purgatory or on the file.
    auto r = snapshot::parse_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      // The expected text may be just part of the message, so most cases leave the reported
      // position open.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }

  // The tolerated forms read as the writer's would.
  auto pair = snapshot::parse_document(doc("", R"("state_events": {})", R"("saved_at": [5, 1500000000])"));
  // Nanoseconds above a full second carry over: 5 s plus 1500000000 ns make 6.5 s.
  EXPECT_EQ(pair->saved_at, SysTime(seconds(6) + milliseconds(500)));
  auto minimal =
      snapshot::parse_document(with_pr(R"({"commit": "c1", "created_at_offset_secs": 0, "expires_at_offset_secs": 9})"));
  ASSERT_TRUE(minimal) << minimal.error().display();
  // The four omitted members take the values a fresh standard placeholder would have, except that
  // it has no refs.
  const auto& placeholder = minimal->pr_events.at("k");
  EXPECT_FALSE(placeholder.event);
  EXPECT_EQ(placeholder.source, EventSource::Direct);
  EXPECT_FALSE(placeholder.prs_scope);
  EXPECT_TRUE(placeholder.standard_refs.empty());
}

TEST_F(SnapshotTest, RestoreMergesChecksRepositoriesAndSkipsBadExpiredIds) {
  const std::string npub = pn::encode_npub(key('1'));
  // Owner 1 is written as an npub and the others as hex, so one document covers both spellings.
  // The relay is listed twice to show that the restore reduces it to one.
  auto ann = [&](const std::string& doc_key, char owner, const std::string& path) {
    return "\"" + doc_key + "\": {\"event\": " + event('a', 30617).to_json() + ", \"identifier\": \"repo\", " +
           "\"owner\": \"" + (owner == '1' ? npub : hex(owner)) + "\", \"repo_path\": \"" + path +
           "\", \"relays\": [\"wss://r\", \"wss://r\"], \"created_at_offset_secs\": 0, \"expires_at_offset_secs\": 60}";
  };
  // The key k appears twice among the pull requests. In a map the later entry wins, whereas a
  // field repeated inside a record is refused. The announcement keys match no owner or identifier,
  // which shows that they are not what the entries are filed under.
  const std::string text =
      R"({"version": 1, "saved_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0},)"
      R"( "announcement_purgatory": {)" +
      ann("wrong:key", '1', (dir_ / "npub1/repo.git").string()) + ", " + ann("x", '2', (dir_ / "missing").string()) +
      R"(}, "state_events": {"repo": [)" + R"({"event": )" + event('c', 30618).to_json() +
      R"(, "identifier": "repo", "author": ")" + hex('1') +
      R"(", "created_at_offset_secs": 0, "expires_at_offset_secs": 9}]},)"
      R"( "pr_events": {"k": {"commit": "old", "created_at_offset_secs": 0, "expires_at_offset_secs": 9},)"
      R"( "k": {"commit": "new", "created_at_offset_secs": 0, "expires_at_offset_secs": 9}},)"
      R"( "expired_events": {"not-an-id": {"secs_since_epoch": 1, "nanos_since_epoch": 0}, ")" +
      hex('9') + R"(": {"secs_since_epoch": 1, "nanos_since_epoch": 0}}})";
  write(text);

  Purgatory p(dir_.string());
  // Has to exist before the restore, whose log lines are checked at the end.
  vesk::testing::LogCapture logs;
  p.hold_state({event('d', 30618), "repo", key('1')});   // replaced with the document's list
  p.hold_state({event('e', 30618), "other", key('1')});  // kept
  // The document does not mention this id, so the entry must survive the merge.
  p.add_pr(event('f', 1618), hex('f'), "c", EventSource::Direct);
  ASSERT_TRUE(p.restore_from_disk(file_));

  // Restored under its own owner and identifier; the npub form is accepted.
  auto restored = p.find_announcement(key('1'), "repo");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->relays, std::set<std::string>{"wss://r"});
  EXPECT_FALSE(p.has_purgatory_announcement(key('2'), "repo"));  // its repository is gone
  // State lists are replaced per identifier: d is gone although the document says nothing about
  // it.
  ASSERT_EQ(p.find_state("repo").size(), 1u);
  EXPECT_EQ(p.find_state("repo")[0].event.id, id('c'));
  EXPECT_EQ(p.find_state("other").size(), 1u);
  EXPECT_EQ(p.find_pr("k")->commit, "new");
  EXPECT_TRUE(p.find_pr(hex('f')));
  EXPECT_TRUE(p.is_expired(id('9')));
  // The malformed id is dropped on its own and does not make the whole restore fail.
  EXPECT_EQ(p.expired_events().size(), 1u);

  const auto skipped = logs.matching("WARN Skipping announcement restore: bare repo no longer exists");
  // Just the entry for owner 2 warns, as its directory does not exist.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("owner=" + hex('2')), std::string::npos);
  EXPECT_EQ(logs.matching("INFO Restored purgatory state from disk").size(), 1u);
  // The counts are totals held after the merge, not what the file supplied. The two states are c
  // from the document and e from before; the two pull requests are k and f.
  EXPECT_NE(logs.matching("INFO Restored")[0].find(
                "announcements=1 state_events=2 pr_events=2 expired_events=1 "
                "saved_at=SystemTime { tv_sec: 1700000000, tv_nsec: 0 }"),
            std::string::npos)
      << logs.matching("INFO Restored")[0];
}

// Soft expiry deletes a view recursively: a path from the file that leads
// out of the git data directory, however written, is never taken.
TEST_F(SnapshotTest, RestoreRefusesViewPathsOutsideTheGitDataDirectory) {
  // Created beside the git root, not in it, so that the path with two parent steps below really
  // arrives here.
  const fs::path outside = fs::temp_directory_path() / ("vesk-snapshot-out-" + platform::random_alnum(10));
  fs::create_directories(outside / "victim.git");
  fs::create_directories(dir_ / "npub2");
  // By its spelling this path lies inside the root; only resolving the link shows that it leads
  // out.
  fs::create_symlink(outside / "victim.git", dir_ / "npub2" / "link.git");
  // The root itself is refused as well, since deleting it as a view would take every repository
  // with it.
  const std::vector<fs::path> refused{
      outside / "victim.git",                              // another directory
      dir_ / "npub1" / ".." / ".." / outside.filename() / "victim.git",  // climbs out with ".."
      dir_ / "npub2" / "link.git",                         // a symbolic link out
      dir_,                                                // the root itself
  };
  for (const auto& path : refused) {
    const std::string text = R"({"version": 1, "saved_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0},)"
                             R"( "announcement_purgatory": {"k": {"event": )" +
                             event('a', 30617).to_json() + R"(, "identifier": "repo", "owner": ")" + hex('1') +
                             R"(", "repo_path": ")" + path.string() +
                             R"(", "relays": [], "created_at_offset_secs": 0, "expires_at_offset_secs": 60}},)"
                             R"( "state_events": {}, "pr_events": {}, "expired_events": {}})";
    write(text);
    Purgatory p(dir_.string());
    vesk::testing::LogCapture logs;
    // A refused path costs only its own announcement; the restore as a whole still succeeds and
    // logs one warning.
    ASSERT_TRUE(p.restore_from_disk(file_)) << path;
    EXPECT_FALSE(p.has_purgatory_announcement(key('1'), "repo")) << path;
    EXPECT_EQ(logs.matching("WARN Skipping announcement restore").size(), 1u) << path;
  }
  // None of the four restores may have touched the directory outside.
  EXPECT_TRUE(fs::exists(outside / "victim.git"));
  std::error_code ec;
  // The fixture removes only its own directory, so this one is cleaned up here.
  fs::remove_all(outside, ec);
}

TEST_F(SnapshotTest, EmptyPurgatoryRestoresNothingAndLogsZeroCounts) {
  Purgatory p(dir_.string());
  ASSERT_TRUE(p.save_to_disk(file_));
  // Started after the save so that only the lines of the restore are captured; the last of them
  // must be the summary.
  vesk::testing::LogCapture logs;
  ASSERT_TRUE(p.restore_from_disk(file_));
  EXPECT_TRUE(p.get_all_identifiers().empty());
  ASSERT_EQ(logs.matching("INFO Restored purgatory state from disk").size(), 1u);
  EXPECT_NE(logs.lines().back().find("announcements=0 state_events=0 pr_events=0 expired_events=0"),
            std::string::npos);
}

TEST_F(SnapshotTest, FailuresLeaveThePurgatoryAndTheLastGoodFileAlone) {
  Purgatory p(dir_.string());
  auto missing = p.restore_from_disk(dir_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("No such file"), std::string::npos);

  p.add_state(event('c', 30618), "repo", key('1'), EventSource::Direct);
  // Replaces exactly the 12 characters of the version member. The rest stays valid, so the version
  // alone causes the refusal.
  write(doc().replace(doc().find("\"version\": 1"), 12, "\"version\": 2"));
  auto v2 = p.restore_from_disk(file_);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().display(), "Unsupported state version: 2");

  // A fault late in the document changes nothing already read before it.
  write(R"({"version": 1, "saved_at": {"secs_since_epoch": 1, "nanos_since_epoch": 0}, "state_events": {},
           "pr_events": {"k": {"commit": "c", "created_at_offset_secs": 0, "expires_at_offset_secs": 0}},
           "expired_events": {"x": 5}})");
  // The faulty expired entry comes after a valid pull request. Since k is not held afterwards,
  // nothing is merged until the whole text has been read.
  ASSERT_FALSE(p.restore_from_disk(file_));
  EXPECT_FALSE(p.find_pr("k"));
  // This is the state added before the failed restores, and the empty state list of the document
  // did not disturb it.
  EXPECT_EQ(p.find_state("repo").size(), 1u);

  // The next save replaces the unreadable file.
  ASSERT_TRUE(p.save_to_disk(file_));
  // Kept as exact bytes, to be compared after the failing save below.
  const std::string good = read();
  Purgatory q(dir_.string());
  ASSERT_TRUE(q.restore_from_disk(file_));
  EXPECT_EQ(q.find_state("repo").size(), 1u);

  // A repository path that is not UTF-8 fails every save and keeps the file.
  p.add_announcement(event('a', 30617), "bad", key('1'), fs::path(std::string("/g/\xff\xfe")), {});
  auto bad = p.save_to_disk(file_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
  // The failure must come before the old file is touched, so the last complete snapshot can still
  // be restored.
  EXPECT_EQ(read(), good);

  // An empty path names neither a file nor a directory to write in, so the save has to report an
  // error.
  auto no_parent = p.save_to_disk("");
  EXPECT_FALSE(no_parent);
}

}  // namespace
}  // namespace vesk::purgatory
