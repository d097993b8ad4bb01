/*
 * Checks the index of refused events: a hot cache that holds whole events, a cold index that holds
 * records without them, a list of unrecoverable ids, and related events waiting for another event.
 * Tests add entries, move a clock, sweep or save, and then ask what the index still knows. Expiry
 * is judged at look-up time, while removal waits for a sweep, so many checks compare the two. A
 * saved file is restored into a second index, where the time between save and restore counts
 * towards the ages.
 */
#include "src/sync/support/rejected_index.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "platform/base/encoding.hpp"
#include "platform/base/json.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/metrics/registry.hpp"
#include "src/metrics/text_format.hpp"
#include "src/sync/support/metrics.hpp"
#include "tests/src/sync/test_clock.hpp"

namespace pn = platform::nostr;
namespace bj = boost::json;
using vesk::sync::EventType;
using vesk::sync::RejectedEventsIndex;
using vesk::sync::RejectionReason;
using namespace std::chrono_literals;

namespace {

// A directory of its own for one test, with a random suffix so that tests running side by side do
// not share files. It is removed when the object leaves scope, also after a failed ASSERT.
class Dir {
 public:
  Dir() : path_(std::filesystem::temp_directory_path() / ("vesk-rejected-" + platform::random_alnum(10))) {
    std::filesystem::create_directories(path_);
  }
  ~Dir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file() const { return path_ / vesk::sync::kRejectedEventsCacheFile; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

pn::Event event(pn::Kind kind, std::string content = "x") {
  // One key signs all events made here, so they share an author and look-ups by public key can
  // find several at once. Kind and content have to differ where a test needs distinct ids. Each
  // event carries the "d" tag "repo", whatever its kind.
  static const auto keys = pn::Keys::generate();
  return *pn::EventBuilder(kind, std::move(content)).tag(pn::Tag{"d", "repo"}).sign(keys);
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// restore opens the file.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// Invalid JSON or a root that is not an object throws, which fails the calling test.
bj::object parse(const std::filesystem::path& p) { return bj::parse(read(p)).as_object(); }

// A file in the saved format with the given parts (the saved_at of now).
std::string cache_file(bj::object hot_entries, bj::object cold_entries, std::optional<bj::object> related = {},
                       std::uint64_t saved_secs_ago = 0) {
  // The real system clock is used here, so an index on a driven wall clock sees this saved_at
  // relative to its own time. There is no "unrecoverable" part, and "related_dependencies" is
  // written only when given, which makes both parts optional for a restore.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  bj::object root;
  root["version"] = 1;
  root["saved_at"] = {{"secs_since_epoch", std::chrono::duration_cast<std::chrono::seconds>(now).count() -
                                               static_cast<std::int64_t>(saved_secs_ago)},
                      {"nanos_since_epoch", 0}};
  root["hot_cache"] = {{"expiry_duration_secs", 120}, {"entries", std::move(hot_entries)}};
  root["cold_index"] = {{"expiry_duration_secs", 604800}, {"entries", std::move(cold_entries)}};
  if (related) root["related_dependencies"] = std::move(*related);
  return bj::serialize(root);
}

// The age is counted in seconds back from saved_at, not from the moment of the restore. The record
// has no relay_hints. Its default reason is one that makes an entry wait for a dependency, which
// the later tests rely on.
bj::object cold_record(const pn::Event& e, std::uint64_t age, std::string reason = "MaintainerNotYetValid") {
  return {{"pubkey", e.pubkey.hex()}, {"identifier", "repo"}, {"event_type", "Announcement"},
          {"reason", reason},        {"rejected_at_offset_secs", age}};
}

bj::object related_record(const pn::Event& e, std::uint64_t age) {
  return {{"event", e.to_json_value()}, {"event_refs", bj::array{}}, {"addressable_refs", bj::array{}},
          {"rejected_at_offset_secs", age}};
}

// A file written by hand, one member a line, whose cold index holds the
// given record text(s) from line 6 on.
std::string with_cold(const std::string& id, const std::string& records) {
  // The text is joined by hand because a JSON object in memory cannot hold the same member twice,
  // and some tests need exactly that. The expiry of 1 second in the file has no effect on the
  // index, which uses the one it was built with.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "{\n\"version\": 1,\n\"saved_at\": {\"secs_since_epoch\": " + std::to_string(now) +
         ", \"nanos_since_epoch\": 0},\n"
         "\"hot_cache\": {\"expiry_duration_secs\": 120, \"entries\": {}},\n"
         "\"cold_index\": {\"expiry_duration_secs\": 1, \"entries\": {\n\"" +
         id + "\": " + records + "}}}";
}

}  // namespace

TEST(RejectedEventsIndex, SavesEveryPartAndRestoresItIntoANewIndex) {
  Dir dir;
  // Both indexes read one standing clock: the saved ages count whole seconds,
  // and the time two saves with their fsyncs take on a busy machine would
  // otherwise add one between them.
  vesk::sync::testing::ManualClock clock;
  const auto saved_at = std::chrono::system_clock::now();
  // The wall clock is fixed at one instant, so the restore sees a downtime of zero.
  const RejectedEventsIndex::WallClock wall = [saved_at] { return saved_at; };
  RejectedEventsIndex index(120s, 604800s, clock.fn(), wall);
  // The four events enter four different routes: announcement, state, related event and an id
  // known only as unrecoverable.
  auto ann = event(30617), state = event(30618), related = event(1), lost = event(30617, "no d");
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::DoesNotListService, "wss://a.test");
  // The same refusal from a second relay: the hot entry is replaced, the
  // cold one gains the relay and keeps its first reason.
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::Other, "wss://b.test");
  index.add_state_from_relay(state, state.pubkey, "repo", RejectionReason::MaintainerNotYetValid, std::nullopt);
  index.add_unrecoverable(lost.id, 30617);
  ASSERT_TRUE(index.add_related_from_relay(related, {ann.id}, {"30617:" + ann.pubkey.hex() + ":repo"}, "wss://c.test"));
  ASSERT_TRUE(index.save_to_disk(dir.file()));

  struct stat st{};
  ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
  // Only the owner may read and write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(dir.file());
  // The layout is part of the check: two-space indentation, the version first, and no newline at
  // the end.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"saved_at\": {\n    \"secs_since_epoch\": ")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  auto root = parse(dir.file());
  auto hot = root.at("hot_cache").at("entries").as_object().at(ann.id.hex()).as_object();
  EXPECT_EQ(hot.at("relay_hints"), bj::value(bj::array{"wss://b.test"}));
  EXPECT_EQ(hot.at("reason").as_string(), "Other");
  EXPECT_EQ(hot.at("event_type").as_string(), "Announcement");
  auto cold = root.at("cold_index").at("entries").as_object().at(ann.id.hex()).as_object();
  EXPECT_EQ(cold.at("relay_hints"), bj::value(bj::array{"wss://a.test", "wss://b.test"}));
  EXPECT_EQ(cold.at("reason").as_string(), "DoesNotListService");
  // The whole event is stored in the hot cache only; the cold record must do without it.
  EXPECT_FALSE(cold.contains("event"));
  EXPECT_EQ(root.at("unrecoverable").at("entries").at(lost.id.hex()).at("kind").as_int64(), 30617);
  EXPECT_EQ(root.at("related_dependencies").at(related.id.hex()).at("event_refs"), bj::value(bj::array{bj::value(ann.id.hex())}));
  EXPECT_EQ(root.at("hot_cache").at("expiry_duration_secs").as_int64(), 120);
  EXPECT_EQ(root.at("unrecoverable").at("expiry_duration_secs").as_int64(), 604800);

  // The hot expiry differs on purpose from the 120 seconds in the file, so that the last check can
  // tell which of the two the restored index writes.
  RejectedEventsIndex restored(300s, 604800s, clock.fn(), wall);
  ASSERT_TRUE(restored.restore_from_disk(dir.file()));
  EXPECT_EQ(restored.get_all_event_ids(), (std::set<pn::EventId>{ann.id, state.id, lost.id, related.id}));
  for (const auto& id : {ann.id, state.id, lost.id, related.id}) EXPECT_TRUE(restored.contains(id));
  EXPECT_EQ(restored.related_len(), 1u);
  // Saving the restored index gives the same records back.
  ASSERT_TRUE(restored.save_to_disk(dir.file()));
  auto again = parse(dir.file());
  // Equality covers the ages too. It holds because neither clock moved between the two saves.
  EXPECT_EQ(again.at("cold_index"), root.at("cold_index"));
  EXPECT_EQ(again.at("related_dependencies"), root.at("related_dependencies"));
  // The running index keeps the expiry it was built with.
  EXPECT_EQ(again.at("hot_cache").at("expiry_duration_secs").as_int64(), 300);
}

TEST(RejectedEventsIndex, AnEmptyIndexIsSavedWithEmptyParts) {
  Dir dir;
  RejectedEventsIndex index(120s, 604800s);
  ASSERT_TRUE(index.save_to_disk(dir.file()));
  auto root = parse(dir.file());
  EXPECT_TRUE(root.at("hot_cache").at("entries").as_object().empty());
  EXPECT_TRUE(root.at("cold_index").at("entries").as_object().empty());
  EXPECT_TRUE(root.at("unrecoverable").at("entries").as_object().empty());
  EXPECT_TRUE(root.at("related_dependencies").as_object().empty());
  // An empty part is printed as a closed pair of braces on one line, even in the indented layout.
  EXPECT_NE(read(dir.file()).find("\"related_dependencies\": {}"), std::string::npos);
}

TEST(RejectedEventsIndex, DowntimeCountsTowardsTheAgesOfRestoredEntries) {
  Dir dir;
  auto young = event(30617, "young"), old = event(30617, "old");
  auto rel_kept = event(1, "kept"), rel_expired = event(1, "expired");
  // Saved 100 s ago: an entry then 604700 s old has now reached the cold
  // expiry, one 604699 s old has a second left.
  write(dir.file(), cache_file({}, {{young.id.hex(), cold_record(young, 604699)}, {old.id.hex(), cold_record(old, 604700)}},
                               bj::object{{rel_kept.id.hex(), related_record(rel_kept, 604699)},
                                          {rel_expired.id.hex(), related_record(rel_expired, 604700)}},
                               100));
  RejectedEventsIndex index(120s, 604800s);
  ASSERT_TRUE(index.restore_from_disk(dir.file()));
  EXPECT_TRUE(index.contains(young.id));
  // Kept until a sweep, but no longer counted as known.
  EXPECT_FALSE(index.contains(old.id));
  EXPECT_TRUE(index.get_all_event_ids().contains(old.id));
  // An expired related record is dropped at restore.
  EXPECT_TRUE(index.contains(rel_kept.id));
  EXPECT_FALSE(index.get_all_event_ids().contains(rel_expired.id));
}

TEST(RejectedEventsIndex, RelatedEventsStayWithinTheirBounds) {
  RejectedEventsIndex index(120s, 604800s);
  // The size rule: the compact JSON of the event, at most 131072 bytes.
  auto sized = [](std::size_t total, const char* seed) {
    auto e = event(1, seed);  // its own id; the content is padded after signing
    e.content += std::string(total - e.json_size(), 'a');
    return e;
  };
  auto fits = sized(vesk::sync::kMaxRelatedEventBytes, "fits");
  auto over = sized(vesk::sync::kMaxRelatedEventBytes + 1, "over");
  ASSERT_EQ(fits.json_size(), vesk::sync::kMaxRelatedEventBytes);
  EXPECT_TRUE(index.add_related_from_relay(fits, {}, {}, std::nullopt));
  EXPECT_FALSE(index.add_related_from_relay(over, {}, {}, std::nullopt));
  EXPECT_FALSE(index.contains(over.id));

  // The count bound: the 1025th entry evicts the oldest.
  RejectedEventsIndex counted(120s, 604800s);
  std::vector<pn::Event> events;
  for (int i = 0; i < 1025; ++i) {
    events.push_back(event(1, "n" + std::to_string(i)));
    counted.add_related_from_relay(events.back(), {}, {}, std::nullopt);
  }
  // 1025 distinct events were added, one more than the bound, so exactly one has been evicted.
  EXPECT_EQ(counted.related_len(), 1024u);
  EXPECT_FALSE(counted.contains(events.front().id));
  EXPECT_TRUE(counted.contains(events.back().id));
}

TEST(RejectedEventsIndex, RemoveLeavesTheUnrecoverablePart) {
  RejectedEventsIndex index(120s, 604800s);
  auto e = event(30618);
  index.add_state_from_relay(e, e.pubkey, "repo", RejectionReason::Other, std::nullopt);
  index.add_unrecoverable(e.id, 30618);
  // The id is held as a refused state and as unrecoverable. Removal takes the first and leaves the
  // second, so contains still answers true. The second event, which is not unrecoverable, is gone
  // completely after the same call.
  index.remove(e.id);
  EXPECT_TRUE(index.contains(e.id));
  auto other = event(30618, "other");
  index.add_state_from_relay(other, other.pubkey, "repo", RejectionReason::Other, std::nullopt);
  index.remove(other.id);
  EXPECT_FALSE(index.contains(other.id));
}

TEST(RejectedEventsIndex, ABadFileRestoresNothing) {
  auto e = event(30617);
  bj::object hot_record{{"event", e.to_json_value()}, {"pubkey", e.pubkey.hex()}, {"identifier", "repo"},
                        {"event_type", "announcement"},  {"reason", "Other"},       {"cached_at_offset_secs", 1}};
  // Starting from a complete file and erasing one member makes that member the only possible cause
  // of the error.
  bj::object no_hot = bj::parse(cache_file({}, {})).as_object();
  no_hot.erase("hot_cache");
  auto bad_pubkey = cold_record(e, 1);
  bad_pubkey["pubkey"] = "XYZ";
  auto negative_age = cold_record(e, 1);
  negative_age["rejected_at_offset_secs"] = -1;
  std::string repeated = bj::serialize(cold_record(e, 1));
  // The position before the last character is just inside the closing brace, so the second
  // "identifier" becomes part of the record.
  repeated.insert(repeated.size() - 1, ",\"identifier\":\"again\"");
  const std::string missing = bj::serialize(bj::object{
      {"pubkey", e.pubkey.hex()}, {"identifier", "repo"}, {"event_type", "State"}, {"reason", "Other"}});
  // The error column holds a fragment that must occur in the message. Where it ends in "column ",
  // the exact column is left open, since it depends on the length of the record.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      // Positions: line and column of the byte where the reader noticed.
      {"repeated member", with_cold(e.id.hex(), repeated), "duplicate field `identifier` at line 6 column "},
      {"missing member", with_cold(e.id.hex(), missing), "missing field `rejected_at_offset_secs` at line 6 column "},
      {"unknown saved_at member",
       "{\"version\":1,\"saved_at\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":0,\"x\":1}}", "unknown field `x`"},
      {"missing hot cache at the closing brace",
       "{\"version\":1,\n\"saved_at\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":0}\n}",
       "missing field `hot_cache` at line 3 column 1"},
      {"syntax", "{\"version\":1,\n  ]", "at line 2 column 3"},
      {"missing hot cache", bj::serialize(no_hot), "missing field `hot_cache`"},
      {"lower-case event type", cache_file({{e.id.hex(), hot_record}}, {{e.id.hex(), cold_record(e, 1)}}),
       "unknown variant `announcement`"},
      {"bad public key", cache_file({}, {{e.id.hex(), bad_pubkey}}), "invalid public key"},
      {"negative age", cache_file({}, {{e.id.hex(), negative_age}}), "rejected_at_offset_secs"},
      {"not JSON", "{\"version\":1,", ""},
      {"duplicate member", "{\"version\":1,\"version\":1}", "duplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and index, so nothing restored by one can hide the failure
    // of another.
    Dir dir;
    write(dir.file(), c.text);
    RejectedEventsIndex index(120s, 604800s);
    auto r = index.restore_from_disk(dir.file());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    // A restore is all or nothing on malformed input. In the row with the lower-case event type
    // the cold record is well formed, yet it is not kept either.
    EXPECT_TRUE(index.get_all_event_ids().empty());
  }
}

TEST(RejectedEventsIndex, OptionalPartsAndHintsMayBeAbsent) {
  Dir dir;
  auto e = event(30617);
  auto record = cold_record(e, 5);  // no relay_hints
  // An unknown member inside a record is skipped, unlike one inside saved_at, which is an error in
  // the test above.
  record["unknown_member"] = "ignored";
  write(dir.file(), cache_file({}, {{e.id.hex(), record}}));
  RejectedEventsIndex index(120s, 604800s);
  ASSERT_TRUE(index.restore_from_disk(dir.file()));
  EXPECT_TRUE(index.contains(e.id));
  EXPECT_EQ(index.related_len(), 0u);
}

TEST(RejectedEventsIndex, AFailedSaveLeavesThePreviousFile) {
  Dir dir;
  RejectedEventsIndex index(120s, 604800s);
  // The target is a directory: the rename fails and no temporary file stays.
  std::filesystem::create_directories(dir.file());
  EXPECT_FALSE(index.save_to_disk(dir.file()));
  // Reading the directory as a file must come back as an I/O error, not as a parse error or an
  // empty index.
  auto unreadable = index.restore_from_disk(dir.file());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), platform::ErrorKind::Io);
  // Whatever the failed save wrote beside the target has to be cleaned up by the save itself.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  // Saving does not create the parent directory.
  EXPECT_FALSE(index.save_to_disk(dir.path() / "missing" / "file.json"));
}

TEST(RejectedEventsIndex, DependencyCandidatesByKeyIdentifierAndType) {
  RejectedEventsIndex index(120s, 604800s);
  auto ann = event(30617), state = event(30618);
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::DoesNotListService, std::nullopt);
  index.add_state_from_relay(state, state.pubkey, "repo", RejectionReason::MaintainerNotYetValid, std::nullopt);
  using vesk::nostr::policy::RefusedEntryType;

  // The ids and the events come from different parts of the index: the cold index names the ids,
  // and the hot cache supplies the events while they are still fresh there.
  auto anns = index.dependency_candidates(ann.pubkey, "repo", RefusedEntryType::Announcement);
  EXPECT_EQ(anns.ids, std::vector<pn::EventId>{ann.id});
  ASSERT_EQ(anns.hot_events.size(), 1u);
  EXPECT_EQ(anns.hot_events[0].id, ann.id);
  auto states = index.dependency_candidates(state.pubkey, "repo", RefusedEntryType::State);
  EXPECT_EQ(states.ids, std::vector<pn::EventId>{state.id});
  // Key, identifier and type must all match. Changing the identifier or the key alone gives an
  // empty answer, not an error.
  EXPECT_TRUE(index.dependency_candidates(ann.pubkey, "other", RefusedEntryType::Announcement).ids.empty());
  EXPECT_TRUE(index.dependency_candidates(pn::Keys::generate().public_key(), "repo", RefusedEntryType::State).ids.empty());

  // Removal has to clear both the cold record and the hot copy, otherwise one of the two lists
  // would still name the event.
  index.remove(ann.id);
  anns = index.dependency_candidates(ann.pubkey, "repo", RefusedEntryType::Announcement);
  EXPECT_TRUE(anns.ids.empty());
  EXPECT_TRUE(anns.hot_events.empty());
}

namespace {

using vesk::sync::testing::ManualClock;

// An index on a driven monotonic clock and a driven wall clock.
struct Clocked {
  ManualClock mono;
  // The time is shared by pointer because the index keeps its own copy of the clock function.
  // Later changes to the value are seen by each index made earlier, and the value outlives this
  // struct if an index does.
  std::shared_ptr<std::chrono::system_clock::time_point> wall =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  // Left empty, the index runs without metrics. A test that wants them must set this before
  // calling make, which hands over the current value.
  std::optional<vesk::sync::SyncMetrics> metrics;

  RejectedEventsIndex make(std::chrono::seconds hot = 120s, std::chrono::seconds cold = 604800s) const {
    return RejectedEventsIndex(hot, cold, metrics, mono.fn(), [w = wall] { return *w; });
  }
  // Both clocks move together. The monotonic one ages the entries of a running index, the wall
  // clock measures the time between a save and a restore, and the tests expect the two to agree.
  void advance(std::chrono::steady_clock::duration d) {
    mono.advance(d);
    *wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

std::string exposition(const vesk::metrics::Registry& reg) { return vesk::metrics::encode_text(reg.gather()); }

// The key here is a different one from that of event(), so events from the two helpers have
// different authors. Only the given tags are set; there is no "d" tag unless the caller passes
// one.
pn::Event tagged(pn::Kind kind, pn::Tags tags, std::string content = "c") {
  static const auto keys = pn::Keys::generate();
  return *pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).sign(keys);
}

}  // namespace

TEST(RejectedEventsIndex, ExpiryOnADrivenClock) {
  Clocked c;
  // The two limits are far apart, so the test can pass through a span where the hot entries are
  // stale and the cold ones are live.
  auto index = c.make(120s, 1000s);
  auto ann = event(30617, "a"), state = event(30618, "s"), lost = event(30617, "lost");
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::MaintainerNotYetValid, "wss://a.test");
  index.add_state_from_relay(state, state.pubkey, "repo", RejectionReason::DoesNotListService, "wss://b.test");
  index.add_unrecoverable(lost.id, 30617);
  index.add_unrecoverable(lost.id, 1);  // the first kind stays

  // Being pending depends on the reason: MaintainerNotYetValid may resolve itself once another
  // event arrives.
  EXPECT_TRUE(index.is_dependency_pending(ann.id));
  EXPECT_FALSE(index.is_dependency_pending(state.id));  // DoesNotListService does not wait
  // Without a type the hints of announcements and states are merged; with one, only those of that
  // type are returned.
  EXPECT_EQ(index.dependency_relay_hints(ann.pubkey, "repo", std::nullopt),
            (std::set<std::string>{"wss://a.test", "wss://b.test"}));
  EXPECT_EQ(index.dependency_relay_hints(ann.pubkey, "repo", EventType::State), (std::set<std::string>{"wss://b.test"}));
  EXPECT_EQ(index.dependency_candidates(ann.pubkey, "repo", std::nullopt).ids.size(), 2u);

  // Past the hot expiry: the hot copy still answers contains until swept,
  // but no look-up returns it.
  c.advance(120s);
  EXPECT_TRUE(index.contains(ann.id));
  // The id is still listed because the cold record lives on, but the event is withheld as its hot
  // copy is 120 seconds old.
  auto lists = index.dependency_candidates(ann.pubkey, "repo", EventType::Announcement);
  EXPECT_EQ(lists.ids, std::vector<pn::EventId>{ann.id});
  EXPECT_TRUE(lists.hot_events.empty());
  // The sweep takes both types whatever label it is given.
  EXPECT_EQ(index.cleanup_expired_for_type("state"), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(index.hot_len(), 0u);

  // 120 + 879 = 999 seconds, one below the cold limit of 1000.
  c.advance(879s);  // 999 s: everything still live in the cold parts
  EXPECT_TRUE(index.contains(lost.id));
  EXPECT_TRUE(index.is_dependency_pending(ann.id));
  c.advance(1s);  // 1000 s: expired, even before the sweep
  EXPECT_FALSE(index.contains(ann.id));
  EXPECT_FALSE(index.contains(lost.id));
  EXPECT_FALSE(index.is_dependency_pending(ann.id));
  EXPECT_TRUE(index.dependency_relay_hints(ann.pubkey, "repo", std::nullopt).empty());
  // This listing includes expired entries that no sweep has taken yet, so it still names all three
  // ids although contains denies them.
  EXPECT_EQ(index.get_all_event_ids().size(), 3u);
  // The pair gives the numbers taken from the hot cache and from the cold index. The hot entries
  // went in the first sweep, so only the two cold ones are left.
  EXPECT_EQ(index.cleanup_expired_for_type("announcement"), (std::pair<std::size_t, std::size_t>{0, 2}));
  // Unrecoverable ids have a sweep of their own; the one by type does not touch them.
  EXPECT_EQ(index.cleanup_expired_unrecoverable(), 1u);
  EXPECT_TRUE(index.get_all_event_ids().empty());
}

TEST(RejectedEventsIndex, DependencyLookUpsSkipOtherRefusals) {
  RejectedEventsIndex index(120s, 604800s);
  auto other = event(30617, "other");
  // An event refused for the reason Other is remembered so that it is recognised, but it waits for
  // nothing. The dependency look-ups therefore leave it out, along with its relay.
  index.add_announcement_from_relay(other, other.pubkey, "repo", RejectionReason::Other, "wss://a.test");
  EXPECT_TRUE(index.contains(other.id));
  EXPECT_TRUE(index.get_all_event_ids().contains(other.id));
  auto lists = index.dependency_candidates(other.pubkey, "repo", std::nullopt);
  EXPECT_TRUE(lists.ids.empty());
  EXPECT_TRUE(lists.hot_events.empty());
  EXPECT_TRUE(index.dependency_relay_hints(other.pubkey, "repo", std::nullopt).empty());
  EXPECT_FALSE(index.is_dependency_pending(other.id));
}

TEST(RejectedEventsIndex, BoundsEvictTheOldestAndLimitEachRelay) {
  Clocked c;
  auto index = c.make();
  // One relay may fill a quarter of the cold and unrecoverable bounds; its
  // oldest entries make room for its newer ones.
  const std::size_t share = vesk::sync::kMaxUnrecoverableEntries / vesk::sync::kRelayShareDivisor;
  // The number goes into the first eight bytes with the highest byte first, so ids sort in the
  // same order as their numbers. For i = 258, byte 6 is 1 and byte 7 is 2. The order matters
  // below, where entries of one instant are evicted by id.
  auto nth = [](std::size_t i) {
    std::array<std::uint8_t, 32> b{};
    for (int k = 0; k < 8; ++k) b[7 - k] = static_cast<std::uint8_t>(i >> (8 * k));
    b[8] = 0x80;
    return pn::EventId(b);
  };
  for (std::size_t i = 0; i < share + 2; ++i) {
    index.add_unrecoverable(nth(i), 1, "wss://flood.test");
    // A step of one millisecond gives each entry its own age, which makes clear which is oldest.
    c.advance(1ms);
  }
  // share + 2 entries from one relay exceed its part by two, so numbers 0 and 1 have made way.
  EXPECT_EQ(index.unrecoverable_len(), share);
  EXPECT_FALSE(index.contains(nth(0)));
  EXPECT_FALSE(index.contains(nth(1)));
  EXPECT_TRUE(index.contains(nth(2)));
  // Entries of unknown origin count only towards the whole bound; at equal
  // instants the smaller id goes first.
  for (std::size_t i = 0; i < vesk::sync::kMaxUnrecoverableEntries - share + 1; ++i)
    index.add_unrecoverable(nth(1'000'000 + i), 1);
  // The relay's share plus the entries added without a relay come to one more than the whole
  // bound. One entry goes, and it is number 2, the oldest left. The offset of 1'000'000 keeps the
  // new ids apart from the earlier ones as long as share + 2 stays below it.
  EXPECT_EQ(index.unrecoverable_len(), vesk::sync::kMaxUnrecoverableEntries);
  EXPECT_FALSE(index.contains(nth(2)));
  EXPECT_TRUE(index.contains(nth(3)));

  // The hot cache is bounded in bytes too: one relay's large refusals keep
  // within a quarter of the byte bound.
  auto hot = c.make();
  // The content alone is 1048576 bytes, so a handful of events is enough to meet a byte limit long
  // before a limit on entries.
  const std::size_t big = 1 << 20;
  std::vector<pn::Event> events;
  for (int i = 0; i < 20; ++i) {
    events.push_back(event(30617, std::to_string(i) + std::string(big, 'x')));
    hot.add_announcement_from_relay(events.back(), events.back().pubkey, "repo", RejectionReason::DoesNotListService,
                                    "wss://big.test");
    c.advance(1ms);
  }
  const std::size_t per_event = events[0].json_size();
  // The expected number is the relay's part of the byte bound divided by the size of one event,
  // rounded down. Contents from number 10 on are one byte longer because of the second digit.
  EXPECT_EQ(hot.hot_len(), vesk::sync::kMaxHotCacheBytes / vesk::sync::kRelayShareDivisor / per_event);
  auto kept = hot.dependency_candidates(events[0].pubkey, "repo", EventType::Announcement).hot_events;
  ASSERT_EQ(kept.size(), hot.hot_len());
  // Eviction starts with the oldest, so the first event must be gone and the last one present.
  EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [&](const auto& e) { return e.id == events.front().id; }));
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return e.id == events.back().id; }));
  EXPECT_EQ(hot.cold_len(), 20u);  // the cold index keeps no event and stays within its bound
}

TEST(RejectedEventsIndex, RelatedCandidatesFollowTheFourLinks) {
  Clocked c;
  auto index = c.make(120s, 1000s);
  auto ann = tagged(30617, {{"d", "repo"}});
  // A coordinate is kind, public key and identifier joined by colons. It stays the same for a
  // later event with the same three parts, while the id changes.
  const std::string coord = "30617:" + ann.pubkey.hex() + ":repo";
  auto by_id = tagged(1111, {{"e", ann.id.hex()}}, "references the announcement by id");
  auto by_coord = tagged(1111, {{"a", coord}}, "references it by coordinate");
  // One extra character at the end shows that coordinates are compared whole and not by prefix.
  auto unrelated = tagged(1111, {{"a", coord + "x"}}, "unrelated");
  auto target = tagged(10002, {}, "referenced by coordinate");
  auto referenced = tagged(1, {}, "referenced by id");
  // The same author's later announcement references two waiting events.
  auto accepted = tagged(30617, {{"d", "repo"}, {"e", referenced.id.hex()}, {"a", "10002:" + ann.pubkey.hex()}},
                         "accepted");

  // The entries are recorded at 0, 1 and 2 seconds, so both the order of results and the moment of
  // expiry can be told apart.
  ASSERT_TRUE(index.add_related_from_relay(referenced, {}, {}, std::nullopt));
  c.advance(1s);
  ASSERT_TRUE(index.add_related_from_relay(by_id, {ann.id}, {}, std::nullopt));
  ASSERT_TRUE(index.add_related_from_relay(by_coord, {}, {coord}, std::nullopt));
  ASSERT_TRUE(index.add_related_from_relay(unrelated, {}, {coord + "x"}, std::nullopt));
  c.advance(1s);
  ASSERT_TRUE(index.add_related_from_relay(target, {}, {"10002:" + ann.pubkey.hex() + ":"}, std::nullopt));

  auto ids_of = [](const std::vector<pn::Event>& events) {
    std::vector<pn::EventId> ids;
    for (const auto& e : events) ids.push_back(e.id);
    return ids;
  };
  // Recorded in one instant: ordered by id.
  std::vector<pn::EventId> same_instant{by_id.id, by_coord.id};
  std::sort(same_instant.begin(), same_instant.end());
  EXPECT_EQ(ids_of(index.related_candidates_resolved_by(ann)), same_instant);
  // Oldest first: by id, by its coordinate, and the one whose "a" names the
  // accepted coordinate.
  EXPECT_EQ(ids_of(index.related_candidates_resolved_by(accepted)),
            (std::vector<pn::EventId>{referenced.id, by_coord.id, target.id}));

  // Expired entries are never returned, but count until swept.
  c.advance(999s);
  EXPECT_EQ(ids_of(index.related_candidates_resolved_by(accepted)), std::vector<pn::EventId>{target.id});
  EXPECT_FALSE(index.contains(by_id.id));
  EXPECT_EQ(index.related_len(), 5u);
  EXPECT_EQ(index.cleanup_expired_related(), 4u);
  EXPECT_EQ(index.related_len(), 1u);
}

TEST(RejectedEventsIndex, EventCoordinates) {
  const auto keys = pn::Keys::generate();
  const std::string pk = keys.public_key().hex();
  // Kinds 10000 to 19999 give kind and key, ignoring a "d" tag. Kinds 30000 to 39999 add the value
  // of the first "d" tag: an empty value leaves a trailing colon, while a first "d" without a
  // value gives no coordinate even if a later one has it. The rows with 20000 and 40000 lie just
  // past the two ranges.
  struct Case {
    pn::Kind kind;
    pn::Tags tags;
    std::optional<std::string> coordinate;
  } cases[] = {
      {10002, {}, "10002:" + pk},
      {10000, {}, "10000:" + pk},
      {19999, {{"d", "x"}}, "19999:" + pk},
      {30617, {{"d", "repo"}, {"d", "other"}}, "30617:" + pk + ":repo"},
      {30617, {{"d"}, {"d", "later"}}, std::nullopt},
      {30617, {}, std::nullopt},
      {39999, {{"d", ""}}, "39999:" + pk + ":"},
      {0, {}, std::nullopt},
      {3, {}, std::nullopt},
      {20000, {}, std::nullopt},
      {40000, {{"d", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto e = *pn::EventBuilder(c.kind, "").tags(c.tags).sign(keys);
    EXPECT_EQ(RejectedEventsIndex::event_coordinate(e), c.coordinate);
  }
}

TEST(RejectedEventsIndex, PublishesItsFourSeries) {
  vesk::metrics::Registry reg;
  Clocked c;
  c.metrics = *vesk::sync::SyncMetrics::register_(reg);
  auto index = c.make();
  // The gauges are written when the index is built, so a zero is visible before the first entry.
  EXPECT_NE(exposition(reg).find("vesk_sync_rejected_hot_cache_current{event_type=\"state\"} 0"), std::string::npos);
  auto ann = event(30617, "m1"), state = event(30618, "m2");
  // Adding an announcement writes only the gauge labelled "announcement". That gauge stays at 1
  // when the state raises the total to 2, because the second add writes the other label.
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::Other, std::nullopt);
  index.add_state_from_relay(state, state.pubkey, "repo", RejectionReason::Other, std::nullopt);
  auto text = exposition(reg);
  // Each gauge carries the size of the whole part.
  EXPECT_NE(text.find("vesk_sync_rejected_hot_cache_current{event_type=\"announcement\"} 1"), std::string::npos);
  EXPECT_NE(text.find("vesk_sync_rejected_hot_cache_current{event_type=\"state\"} 2"), std::string::npos);
  EXPECT_NE(text.find("vesk_sync_rejected_cold_index_current{event_type=\"state\"} 2"), std::string::npos);
  c.advance(120s);
  // Both hot entries have reached 120 seconds and are swept, and both are counted under the label
  // passed in. The gauge of that label drops to 0, while the one for states keeps its last value
  // of 2.
  index.cleanup_expired_for_type("announcement");
  text = exposition(reg);
  EXPECT_NE(text.find("vesk_sync_rejected_hot_cache_expired_total{event_type=\"announcement\"} 2"), std::string::npos);
  // No cold entry expired, and a count of zero leaves the series out of the output.
  EXPECT_EQ(text.find("vesk_sync_rejected_cold_index_expired_total"), std::string::npos);
  EXPECT_NE(text.find("vesk_sync_rejected_hot_cache_current{event_type=\"announcement\"} 0"), std::string::npos);
  EXPECT_NE(text.find("vesk_sync_rejected_hot_cache_current{event_type=\"state\"} 2"), std::string::npos);

  // A restore publishes the sizes it restored.
  Dir dir;
  ASSERT_TRUE(index.save_to_disk(dir.file()));
  vesk::metrics::Registry reg2;
  // This wall clock starts at the present, about 120 seconds behind the advanced one that stamped
  // the file, so the restore sees a saved_at in the future and adds no downtime.
  Clocked c2;
  c2.metrics = *vesk::sync::SyncMetrics::register_(reg2);
  auto restored = c2.make();
  ASSERT_TRUE(restored.restore_from_disk(dir.file()));
  // The index took no adds after its restore, so the 2 can only come from the file.
  EXPECT_NE(exposition(reg2).find("vesk_sync_rejected_cold_index_current{event_type=\"state\"} 2"), std::string::npos);
}

TEST(RejectedEventsIndex, AgesAreWholeSecondsAndDowntimeKeepsItsFraction) {
  Dir dir;
  Clocked c;
  auto index = c.make(120s, 1000s);
  auto e = event(30617, "aged"), rel_edge = event(1, "edge"), rel_kept = event(1, "kept");
  index.add_announcement_from_relay(e, e.pubkey, "repo", RejectionReason::MaintainerNotYetValid, std::nullopt);
  // 10.7 seconds are written as 10; the fraction of an age is cut off in the file.
  c.advance(10700ms);
  ASSERT_TRUE(index.save_to_disk(dir.file()));
  auto root = parse(dir.file());
  EXPECT_EQ(root.at("cold_index").at("entries").at(e.id.hex()).at("rejected_at_offset_secs").as_int64(), 10);

  // Restored 5.5 s after the save: 10 + 5.5 s old.
  c.advance(5500ms);
  auto restored = c.make(120s, 1000s);
  ASSERT_TRUE(restored.restore_from_disk(dir.file()));
  // 15.5 + 984 = 999.5 seconds, just under the limit. The next half second reaches 1000. Had the
  // downtime been cut to 5 seconds, the entry would be only 999.5 seconds old at the second check
  // and still pending.
  c.advance(984s);  // 999.5 s
  EXPECT_TRUE(restored.is_dependency_pending(e.id));
  c.advance(500ms);  // 1000 s
  EXPECT_FALSE(restored.is_dependency_pending(e.id));

  // A saved_at in the future counts as no downtime; a related record whose
  // age reaches the expiry exactly is dropped, one a second younger is kept.
  write(dir.file(), cache_file({}, {}, bj::object{{rel_edge.id.hex(), related_record(rel_edge, 1000)},
                                                  {rel_kept.id.hex(), related_record(rel_kept, 999)}}));
  auto text = bj::parse(read(dir.file())).as_object();
  // The stamp written by cache_file follows the real clock, while the driven one is about 1000
  // seconds ahead by now. Without the new value that gap would count as downtime and expire both
  // records. An hour ahead of the driven clock puts the save in the future instead.
  text["saved_at"].as_object()["secs_since_epoch"] =
      std::chrono::duration_cast<std::chrono::seconds>(c.wall->time_since_epoch()).count() + 3600;
  write(dir.file(), bj::serialize(text));
  auto future = c.make(120s, 1000s);
  ASSERT_TRUE(future.restore_from_disk(dir.file()));
  EXPECT_FALSE(future.get_all_event_ids().contains(rel_edge.id));
  EXPECT_TRUE(future.contains(rel_kept.id));
}

TEST(RejectedEventsIndex, AnIdNamedTwiceInOneMapKeepsTheLaterRecord) {
  auto e = event(30617, "strict");
  const std::string id = e.id.hex();
  const std::string cold = bj::serialize(cold_record(e, 1));
  // An id named twice in one map: the later member wins, no error.
  Dir dir;
  std::string later = bj::serialize(cold_record(e, 1, "DoesNotListService"));
  // The first record has the default reason, which would make the event pending, and the second
  // does not. The answer below therefore shows which of them was kept.
  write(dir.file(), with_cold(id, cold + ",\n\"" + id + "\": " + later));
  RejectedEventsIndex index(120s, 604800s);
  ASSERT_TRUE(index.restore_from_disk(dir.file()));
  EXPECT_FALSE(index.is_dependency_pending(e.id));  // DoesNotListService, not the first record's reason
  EXPECT_TRUE(index.contains(e.id));
}

TEST(RejectedEventsIndex, RestoredEventsMustBeAuthentic) {
  Dir dir;
  auto good = event(30617, "good"), bad = event(30617, "bad"), misfiled = event(30617, "misfiled");
  auto hot = [](const pn::Event& e) {
    // This record is complete and well formed, so the changes made below are the only grounds for
    // refusing an event.
    return bj::object{{"event", e.to_json_value()}, {"pubkey", e.pubkey.hex()},   {"identifier", "repo"},
                      {"event_type", "Announcement"}, {"reason", "DoesNotListService"}, {"cached_at_offset_secs", 1}};
  };
  auto tampered = hot(bad);
  // The id and signature still belong to the old content, so the event no longer matches its own
  // id.
  tampered["event"].as_object()["content"] = "changed";
  auto rel_bad = related_record(event(1, "rel"), 1);
  // Here the content and id are left as they were and only the signature is replaced.
  rel_bad["event"].as_object()["sig"] = std::string(128, '0');
  auto rel_id = event(1, "rel").id.hex();
  // The third hot entry holds an authentic event, but it is filed under an id that is not its own.
  write(dir.file(), cache_file({{good.id.hex(), hot(good)}, {bad.id.hex(), tampered}, {pn::EventId{}.hex(), hot(misfiled)}},
                               {}, bj::object{{rel_id, rel_bad}}));
  RejectedEventsIndex index(120s, 604800s);
  // An event that fails these checks is dropped alone and the restore still succeeds, in contrast
  // to malformed records, which make the whole file fail.
  ASSERT_TRUE(index.restore_from_disk(dir.file()));
  EXPECT_EQ(index.get_all_event_ids(), (std::set<pn::EventId>{good.id}));
}
