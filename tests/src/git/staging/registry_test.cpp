#include <gtest/gtest.h>

#include "platform/base/encoding.hpp"
#include "src/git/staging/record.hpp"
#include "src/git/staging/view.hpp"
#include "staging_fixture.hpp"

using namespace vesk::git::staging;
using namespace vesk::testing;
namespace fs = std::filesystem;

TEST(StagingRecord, SerializesCompactlyInKeyOrderAndReadsBack) {
  Record r{"npub1x/repo.git", {Tip::make("refs/heads/main", std::string(40, 'a'))}, {}};
  r.pending.push_back(PendingUpload{Tip::make("refs/nostr/" + event_id('b'), std::string(40, 'c')),
                                    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                                          std::chrono::nanoseconds(5))});
  auto text = serialize_record(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"view\":\"npub1x/repo.git\",\"owed\":[{\"reference\":\"refs/heads/main\",\"oid\":\"" +
                       std::string(40, 'a') + "\"}],\"pending\":[{\"tip\":{\"reference\":\"refs/nostr/" + event_id('b') +
                       "\",\"oid\":\"" + std::string(40, 'c') +
                       "\"},\"expires_at\":{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":5}}]}");
  auto back = parse_record(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, r);

  Record early{"v", {}, {PendingUpload{Tip::make("refs/nostr/x", "y"),
                                       std::chrono::system_clock::time_point(-std::chrono::seconds(1))}}};
  auto refused = serialize_record(early);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SystemTime must be later than UNIX_EPOCH");
}

TEST(StagingRecord, ReadingRules) {
  auto only_view = parse_record(R"({"view":"a/b.git","extra":1})");
  ASSERT_TRUE(only_view);
  EXPECT_EQ(only_view->view, "a/b.git");
  EXPECT_TRUE(only_view->owed.empty());
  EXPECT_TRUE(only_view->pending.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"owed":[]})", "missing field `view`"},
           Case{R"({"view":"a","view":"b"})", "duplicate field `view`"},
           Case{R"({"view":"a","owed":[{"reference":"r","oid":"o","oid":"p"}]})", "duplicate field `oid`"},
           Case{R"({"view":"a","owed":[{"reference":"r","oid":"o"},{"reference":"r","oid":"o"}]})", ""},
           Case{R"({"view":"a","owed":[{"reference":"r"}]})", "missing field `oid`"},
           Case{R"({"view":"a","pending":[{"tip":{"reference":"r","oid":"o"}}]})", "missing field `expires_at`"},
           Case{R"({"view":"a","pending":[{"tip":{"reference":"r","oid":"o"},"expires_at":{"secs_since_epoch":-1,"nanos_since_epoch":0}}]})",
                "invalid time"},
           Case{R"({"view":7})", "invalid type"},
           Case{R"([1])", "invalid type"},
       }) {
    auto r = parse_record(c.text);
    if (!*c.error) {  // the same key in two objects is no duplicate
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text << " -> " << r.error().display();
  }
}

TEST(StagingView, PlainRepositoryIsNotStaged) {
  SampleRepo plain;
  auto v = View::resolve(plain.repo);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  EXPECT_FALSE(is_staged(plain.repo));
  EXPECT_FALSE(owes_history(plain.repo));
  EXPECT_FALSE(holds_history(plain.repo, plain.commit));
}

TEST(StagingView, ResolvesThinViewToFamilyAndRecord) {
  StagingRoot s;
  auto v = View::resolve(s.view);
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_TRUE(v->has_value());
  const View& view = **v;
  EXPECT_EQ(view.view, s.view);
  EXPECT_EQ(view.family, s.key);
  EXPECT_TRUE(same_path(view.storage.root(), s.root));
  std::string rel = test_npub() + "/repo.git";
  auto digest = platform::sha256(rel);
  EXPECT_EQ(view.record, registry_dir(view.storage) /
                             (platform::hex_encode(std::span<const std::uint8_t>(digest)) + ".json"));

  // Another view of the family has its own record; a symlink to this view
  // shares its record.
  auto other = View::resolve(s.add_view("npub1other"));
  ASSERT_TRUE(other && other->has_value());
  EXPECT_NE((*other)->record, view.record);
  fs::create_directory_symlink(s.view, s.dir.path / "link.git");
  auto linked = View::resolve(s.dir.path / "link.git");
  ASSERT_TRUE(linked && linked->has_value());
  EXPECT_EQ((*linked)->record, view.record);
}

TEST(StagingView, AlternatesFileCases) {
  StagingRoot s;
  fs::path alternates = s.view / "objects" / "info" / "alternates";
  std::string objects = s.storage.family_objects_path(s.key).string();
  auto record_of = [&]() -> std::string {
    auto v = View::resolve(s.view);
    if (!v) return "error: " + v.error().display();
    return v->has_value() ? (*v)->record.filename().string() : "none";
  };
  std::string expected = record_of();
  ASSERT_TRUE(expected.ends_with(".json")) << expected;

  struct Case {
    std::string content;
    std::string result;  // the record file name, or "error: <message>"
  };
  fs::path other_format = s.root / ".quorl" / "families" / "sha3" / "repo.git" / "objects";
  for (const Case& c : {
           Case{objects + "\r\n/elsewhere/objects\n", expected},
           Case{objects + "/\n", expected},
           Case{"", "error: empty family alternate"},
           Case{"objects\n", "error: family storage root"},
           Case{other_format.string() + "\n", "error: unsupported alternate for staging: " + s.view.string()},
           Case{(s.root / ".quorl" / "families" / "sha1" / "repo" / "objects").string(), "error: family identifier"},
           Case{(s.dir.path / "a" / "b" / "c" / "d" / "repo.git" / "objects").string(),
                "error: unsupported alternate for staging: " + s.view.string()},
       }) {
    spit(alternates, c.content);
    EXPECT_EQ(record_of(), c.result) << c.content;
  }
  fs::remove(alternates);
  EXPECT_EQ(record_of(), "none");

  auto missing = View::resolve(s.dir.path / "nothing.git");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "resolve view " + (s.dir.path / "nothing.git").string());
}

TEST(StagingView, SaveLoadUnregisterAndTheQuestions) {
  StagingRoot s;
  auto view = **View::resolve(s.view);
  EXPECT_FALSE(is_staged(s.view));
  auto none = view.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Record r{test_npub() + "/repo.git", {}, {}};
  ASSERT_TRUE(view.save(r));
  EXPECT_TRUE(is_staged(s.view));
  EXPECT_FALSE(owes_history(s.view));
  r.owed.push_back(Tip::make("refs/heads/main", std::string(40, '1')));
  ASSERT_TRUE(view.save(r));
  EXPECT_TRUE(owes_history(s.view));
  EXPECT_EQ(**view.load(), r);
  // Nothing but the record in the registry directory: no temporary left.
  EXPECT_EQ(std::distance(fs::directory_iterator(view.record.parent_path()), fs::directory_iterator{}), 1);

  spit(view.record, "{not json");
  EXPECT_TRUE(owes_history(s.view));
  auto bad = view.load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse staging record " + view.record.string());

  ASSERT_TRUE(View::unregister(view.record));
  EXPECT_FALSE(is_staged(s.view));
  EXPECT_TRUE(View::unregister(view.record));  // already gone
}

TEST(StagingView, HoldsHistoryOnlyForWellFormedIdsOfStagedViews) {
  StagingRoot s;
  auto c = s.commit_in(s.view, "own");
  EXPECT_FALSE(holds_history(s.view, c));  // not staged yet
  auto view = **View::resolve(s.view);
  ASSERT_TRUE(view.save(Record{test_npub() + "/repo.git", {}, {}}));
  EXPECT_TRUE(holds_history(s.view, c));
  EXPECT_FALSE(holds_history(s.view, c.substr(0, 39)));
  EXPECT_FALSE(holds_history(s.view, "HEAD"));
  EXPECT_FALSE(holds_history(s.view, std::string(40, '0')));  // absent object
}
