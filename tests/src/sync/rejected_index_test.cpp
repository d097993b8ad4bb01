/*
 * Drives the rejected-events index through its public calls and through the JSON file it saves.
 * Some tests fill an index, save it and read the file back as JSON; others write a file with the
 * helpers below, restore it and ask the index what it knows. An id can be held in four parts: hot
 * cache, cold index, unrecoverable list and related dependencies, and contains() answers for them
 * together. Ages are stored in whole seconds relative to saved_at, so the helpers control the age
 * of an entry without sleeping. Indexes are mostly built with 120 s for the hot part and 604800 s
 * for the cold one.
 */
#include "src/sync/rejected_index.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "platform/base/encoding.hpp"
#include "platform/base/json.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"

namespace pn = platform::nostr;
namespace bj = boost::json;
using vesk::sync::EventType;
using vesk::sync::RejectedEventsIndex;
using vesk::sync::RejectionReason;
using namespace std::chrono_literals;

namespace {

// A directory of its own for each instance, so tests running side by side don't share a cache
// file. The random suffix keeps the names apart, and the directory lives exactly as long as the
// object.
class Dir {
 public:
  Dir() : path_(std::filesystem::temp_directory_path() / ("vesk-rejected-" + platform::random_alnum(10))) {
    std::filesystem::create_directories(path_);
  }
  ~Dir() {
    // The error_code overload reports failure without throwing for filesystem errors; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file() const { return path_ / vesk::sync::kRejectedEventsCacheFile; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The static key pair is made once, so events from here share one public key and one "d" tag. Kind
// and content are what tell them apart: a test that needs two events of the same kind passes
// different contents to get different ids.
pn::Event event(pn::Kind kind, std::string content = "x") {
  static const auto keys = pn::Keys::generate();
  return *pn::EventBuilder(kind, std::move(content)).tag(pn::Tag{"d", "repo"}).sign(keys);
}

// A file that can't be opened reads as an empty string, so the failure shows up in the caller's
// comparison or parse.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a following restore reads it.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// Throws on malformed JSON or when the root isn't an object, which gtest reports as a failure of
// the running test.
bj::object parse(const std::filesystem::path& p) { return bj::parse(read(p)).as_object(); }

// A file in the saved format with the given parts (the saved_at of now).
std::string cache_file(bj::object hot_entries, bj::object cold_entries, std::optional<bj::object> related = {},
                       std::uint64_t saved_secs_ago = 0) {
  // An entry's age at restore is its own offset plus the time since saved_at. With saved_secs_ago
  // = 100, an offset of 5 means the entry is about 105 s old.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  bj::object root;
  root["version"] = 1;
  root["saved_at"] = {{"secs_since_epoch", std::chrono::duration_cast<std::chrono::seconds>(now).count() -
                                               static_cast<std::int64_t>(saved_secs_ago)},
                      {"nanos_since_epoch", 0}};
  root["hot_cache"] = {{"expiry_duration_secs", 120}, {"entries", std::move(hot_entries)}};
  root["cold_index"] = {{"expiry_duration_secs", 604800}, {"entries", std::move(cold_entries)}};
  // With the default nullopt the member is left out altogether, which is a different input from an
  // empty object. The "unrecoverable" part is not written at all, so a successful restore of such
  // a file also shows that part to be optional.
  if (related) root["related_dependencies"] = std::move(*related);
  return bj::serialize(root);
}

// Age is counted back from the file's saved_at, not from now. The record has no relay_hints and
// carries only the facts about the event, not the event itself.
bj::object cold_record(const pn::Event& e, std::uint64_t age, std::string reason = "MaintainerNotYetValid") {
  return {{"pubkey", e.pubkey.hex()}, {"identifier", "repo"}, {"event_type", "Announcement"},
          {"reason", reason},        {"rejected_at_offset_secs", age}};
}

// Unlike a cold record, this one embeds the full event.
bj::object related_record(const pn::Event& e, std::uint64_t age) {
  return {{"event", e.to_json_value()}, {"event_refs", bj::array{}}, {"addressable_refs", bj::array{}},
          {"rejected_at_offset_secs", age}};
}

}  // namespace

TEST(RejectedEventsIndex, SavesEveryPartAndRestoresItIntoANewIndex) {
  Dir dir;
  RejectedEventsIndex index(120s, 604800s);
  // `lost` has the same kind as `ann`; its different content gives it a separate id, so the
  // unrecoverable part can be told from the announcement's entries.
  auto ann = event(30617), state = event(30618), related = event(1), lost = event(30617, "no d");
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::DoesNotListService, "wss://a.test");
  // The same refusal from a second relay: the hot entry is replaced, the
  // cold one gains the relay and keeps its first reason.
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::Other, "wss://b.test");
  index.add_state_from_relay(state, state.pubkey, "repo", RejectionReason::MaintainerNotYetValid, std::nullopt);
  index.add_unrecoverable(lost.id, 30617);
  // The third argument is an address of the form kind:pubkey:identifier, here pointing at the
  // announcement above.
  ASSERT_TRUE(index.add_related_from_relay(related, {ann.id}, {"30617:" + ann.pubkey.hex() + ":repo"}, "wss://c.test"));
  ASSERT_TRUE(index.save_to_disk(dir.file()));

  struct stat st{};
  ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must be read and
  // write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(dir.file());
  // Checked on the raw text because parsing would hide it: member order, two-space indentation
  // and, below, no newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"saved_at\": {\n    \"secs_since_epoch\": ")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  auto root = parse(dir.file());
  auto hot = root.at("hot_cache").at("entries").as_object().at(ann.id.hex()).as_object();
  // The second refusal replaced the hot entry, so the first relay is gone here, while the cold
  // entry below lists both in order of arrival.
  EXPECT_EQ(hot.at("relay_hints"), bj::value(bj::array{"wss://b.test"}));
  EXPECT_EQ(hot.at("reason").as_string(), "Other");
  EXPECT_EQ(hot.at("event_type").as_string(), "Announcement");
  auto cold = root.at("cold_index").at("entries").as_object().at(ann.id.hex()).as_object();
  EXPECT_EQ(cold.at("relay_hints"), bj::value(bj::array{"wss://a.test", "wss://b.test"}));
  EXPECT_EQ(cold.at("reason").as_string(), "DoesNotListService");
  // The cold part must stay small: it keeps the facts of the refusal without the event body.
  EXPECT_FALSE(cold.contains("event"));
  EXPECT_EQ(root.at("unrecoverable").at("entries").at(lost.id.hex()).at("kind").as_int64(), 30617);
  EXPECT_EQ(root.at("related_dependencies").at(related.id.hex()).at("event_refs"), bj::value(bj::array{bj::value(ann.id.hex())}));
  EXPECT_EQ(root.at("hot_cache").at("expiry_duration_secs").as_int64(), 120);
  EXPECT_EQ(root.at("unrecoverable").at("expiry_duration_secs").as_int64(), 604800);

  // The hot expiry differs from the saved 120 s on purpose. The last check of this test can then
  // tell whether the file or the constructor decides.
  RejectedEventsIndex restored(300s, 604800s);
  ASSERT_TRUE(restored.restore_from_disk(dir.file()));
  // `ann` sits in both the hot and the cold part but appears once, since the result is a set.
  EXPECT_EQ(restored.get_all_event_ids(), (std::set<pn::EventId>{ann.id, state.id, lost.id, related.id}));
  for (const auto& id : {ann.id, state.id, lost.id, related.id}) EXPECT_TRUE(restored.contains(id));
  EXPECT_EQ(restored.related_len(), 1u);
  // Saving the restored index gives the same records back.
  ASSERT_TRUE(restored.save_to_disk(dir.file()));
  auto again = parse(dir.file());
  // Both indexes use 604800 s for the cold part, so the whole object can be compared, expiry
  // included. The hot part can't be compared this way, its expiry being 120 s in one file and 300
  // s in the other.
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
  // Tests the text as well: an empty object is printed closed on one line, not spread over two.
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
  // The total ages are 604699 + 100 = 604799 s, just under the 604800 s limit, and 604700 + 100 =
  // 604800 s, which already counts as expired.
  RejectedEventsIndex index(120s, 604800s);
  ASSERT_TRUE(index.restore_from_disk(dir.file()));
  EXPECT_TRUE(index.contains(young.id));
  // Kept until a sweep, but no longer counted as known.
  EXPECT_FALSE(index.contains(old.id));
  // get_all_event_ids lists what is stored without regard to age, whereas contains also checks the
  // expiry. The two may therefore disagree about an expired entry.
  EXPECT_TRUE(index.get_all_event_ids().contains(old.id));
  // An expired related record is dropped at restore.
  EXPECT_TRUE(index.contains(rel_kept.id));
  // Asked through get_all_event_ids because contains would also be false for an expired record
  // that was still stored; only this call proves it was dropped.
  EXPECT_FALSE(index.get_all_event_ids().contains(rel_expired.id));
}

TEST(RejectedEventsIndex, RelatedEventsStayWithinTheirBounds) {
  RejectedEventsIndex index(120s, 604800s);
  // The size rule: the compact JSON of the event, at most 131072 bytes.
  auto sized = [](std::size_t total, const char* seed) {
    auto e = event(1, seed);  // its own id; the content is padded after signing
    // Each 'a' needs no JSON escape and so adds exactly one byte. If the signed event took 400
    // bytes, 130672 more would bring it to 131072. The id is not recomputed, and the index is
    // expected to take the event all the same.
    e.content += std::string(total - e.json_size(), 'a');
    return e;
  };
  auto fits = sized(vesk::sync::kMaxRelatedEventBytes, "fits");
  auto over = sized(vesk::sync::kMaxRelatedEventBytes + 1, "over");
  ASSERT_EQ(fits.json_size(), vesk::sync::kMaxRelatedEventBytes);
  // The limit is inclusive: exactly the maximum is accepted, one byte more is refused and leaves
  // no trace in the index.
  EXPECT_TRUE(index.add_related_from_relay(fits, {}, {}, std::nullopt));
  EXPECT_FALSE(index.add_related_from_relay(over, {}, {}, std::nullopt));
  EXPECT_FALSE(index.contains(over.id));

  // The count bound: the 1025th entry evicts the oldest.
  RejectedEventsIndex counted(120s, 604800s);
  std::vector<pn::Event> events;
  // i runs from 0 to 1024, which makes 1025 events against a bound of 1024, so exactly one, "n0",
  // has to go. The numbered contents keep the ids distinct; equal ids would not fill the index.
  for (int i = 0; i < 1025; ++i) {
    events.push_back(event(1, "n" + std::to_string(i)));
    counted.add_related_from_relay(events.back(), {}, {}, std::nullopt);
  }
  EXPECT_EQ(counted.related_len(), 1024u);
  EXPECT_FALSE(counted.contains(events.front().id));
  EXPECT_TRUE(counted.contains(events.back().id));
}

TEST(RejectedEventsIndex, RemoveLeavesTheUnrecoverablePart) {
  RejectedEventsIndex index(120s, 604800s);
  auto e = event(30618);
  index.add_state_from_relay(e, e.pubkey, "repo", RejectionReason::Other, std::nullopt);
  // The same id is now both a refused state and unrecoverable. remove() clears only the first, so
  // contains() stays true.
  index.add_unrecoverable(e.id, 30618);
  index.remove(e.id);
  EXPECT_TRUE(index.contains(e.id));
  // The counterpart: with no unrecoverable entry behind it, a removed id is really forgotten,
  // which shows that remove() does its work.
  auto other = event(30618, "other");
  index.add_state_from_relay(other, other.pubkey, "repo", RejectionReason::Other, std::nullopt);
  index.remove(other.id);
  EXPECT_FALSE(index.contains(other.id));
}

TEST(RejectedEventsIndex, ABadFileRestoresNothing) {
  auto e = event(30617);
  // Complete except for the spelling of event_type, which is matched by case: "Announcement" is
  // the accepted form. Its table row also has a valid cold entry, to show that nothing is kept
  // from the good part of a bad file.
  bj::object hot_record{{"event", e.to_json_value()}, {"pubkey", e.pubkey.hex()}, {"identifier", "repo"},
                        {"event_type", "announcement"},  {"reason", "Other"},       {"cached_at_offset_secs", 1}};
  bj::object no_hot = bj::parse(cache_file({}, {})).as_object();
  no_hot.erase("hot_cache");
  auto bad_pubkey = cold_record(e, 1);
  bad_pubkey["pubkey"] = "XYZ";
  auto negative_age = cold_record(e, 1);
  negative_age["rejected_at_offset_secs"] = -1;
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"missing hot cache", bj::serialize(no_hot), "missing field `hot_cache`"},
      {"lower-case event type", cache_file({{e.id.hex(), hot_record}}, {{e.id.hex(), cold_record(e, 1)}}),
       "unknown variant `announcement`"},
      {"bad public key", cache_file({}, {{e.id.hex(), bad_pubkey}}), "invalid public key"},
      {"negative age", cache_file({}, {{e.id.hex(), negative_age}}), "rejected_at_offset_secs"},
      {"not JSON", "{\"version\":1,", ""},
      {"duplicate member", "{\"version\":1,\"version\":1}", "duplicate"},
  };
  // A new directory and index for each row, so entries left by one case can't pass for those of
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    write(dir.file(), c.text);
    RejectedEventsIndex index(120s, 604800s);
    auto r = index.restore_from_disk(dir.file());
    // Must stop here on an unexpected success, because r.error() below is only meaningful for a
    // failed result.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    EXPECT_TRUE(index.get_all_event_ids().empty());
  }
}

TEST(RejectedEventsIndex, OptionalPartsAndHintsMayBeAbsent) {
  Dir dir;
  auto e = event(30617);
  auto record = cold_record(e, 5);  // no relay_hints
  // Members the index doesn't know are skipped and don't fail the restore.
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
  // Looks in the target's own directory, where a leftover with the .tmp prefix would lie next to
  // the target.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  // Saving does not create a missing parent directory; it reports failure.
  EXPECT_FALSE(index.save_to_disk(dir.path() / "missing" / "file.json"));
}

TEST(RejectedEventsIndex, DependencyCandidatesByKeyIdentifierAndType) {
  RejectedEventsIndex index(120s, 604800s);
  // Both events have the same public key and are stored under the same identifier, so only the
  // entry type can separate them in the queries below.
  auto ann = event(30617), state = event(30618);
  index.add_announcement_from_relay(ann, ann.pubkey, "repo", RejectionReason::Other, std::nullopt);
  index.add_state_from_relay(state, state.pubkey, "repo", RejectionReason::MaintainerNotYetValid, std::nullopt);
  using vesk::nostr::policy::RefusedEntryType;

  auto anns = index.dependency_candidates(ann.pubkey, "repo", RefusedEntryType::Announcement);
  EXPECT_EQ(anns.ids, std::vector<pn::EventId>{ann.id});
  // While the entry is hot the full event is returned along with its id, so a caller can use it
  // without fetching it again.
  ASSERT_EQ(anns.hot_events.size(), 1u);
  EXPECT_EQ(anns.hot_events[0].id, ann.id);
  auto states = index.dependency_candidates(state.pubkey, "repo", RefusedEntryType::State);
  EXPECT_EQ(states.ids, std::vector<pn::EventId>{state.id});
  // One part of the lookup is changed at a time, first the identifier, then the key; a match on
  // the remaining two is not enough.
  EXPECT_TRUE(index.dependency_candidates(ann.pubkey, "other", RefusedEntryType::Announcement).ids.empty());
  EXPECT_TRUE(index.dependency_candidates(pn::Keys::generate().public_key(), "repo", RefusedEntryType::State).ids.empty());

  // Removal has to clear the ids and the hot events together, or a lookup would still offer an
  // event the index has forgotten.
  index.remove(ann.id);
  anns = index.dependency_candidates(ann.pubkey, "repo", RefusedEntryType::Announcement);
  EXPECT_TRUE(anns.ids.empty());
  EXPECT_TRUE(anns.hot_events.empty());
}
