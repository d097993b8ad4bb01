#include <gtest/gtest.h>

#include <filesystem>

#include "migration_fixture.hpp"
#include "src/git/migration/journal.hpp"

namespace vesk::git::migration {
namespace {

namespace fs = std::filesystem;
using vesk::testing::slurp;
using vesk::testing::spit;
using vesk::testing::TempDir;

ViewJournal sample() {
  ViewJournal j;
  j.relative_path = "npub1x/repo.git";
  j.object_format = "sha1";
  j.identifier = "repo";
  j.refs["refs/heads/main"] = RefSnapshot{std::string(40, 'a'), std::nullopt};
  j.refs["refs/heads/alias"] = RefSnapshot{std::string(40, 'a'), "refs/heads/main"};
  j.head = "ref: refs/heads/main\n";
  j.head.push_back('\xff');
  j.state = JournalState::BackedUp;
  j.shallow = true;
  return j;
}

TEST(MigrationJournal, WritesPrettyJsonInKeyOrderAndReadsItBack) {
  auto j = sample();
  auto text = serialize_journal(j);
  EXPECT_EQ(text.find("\"version\""), text.find('"'));
  auto order = {"\"version\"", "\"relative_path\"", "\"object_format\"", "\"identifier\"", "\"refs\"",
                "\"head\"", "\"state\": \"backed_up\"", "\"shallow\": true"};
  std::size_t last = 0;
  for (const char* key : order) {
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key << "\n" << text;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(text.find("\n  \"refs\": {\n    \"refs/heads/alias\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"symbolic_target\": null"), std::string::npos);
  EXPECT_NE(text.find("255"), std::string::npos);  // HEAD kept as raw bytes
  auto back = parse_journal(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, j);

  for (auto s : {JournalState::Prepared, JournalState::BackedUp, JournalState::ViewInstalled, JournalState::Complete,
                 JournalState::Retired}) {
    j.state = s;
    auto again = parse_journal(serialize_journal(j));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, s);
  }
}

TEST(MigrationJournal, RefusesDamagedFiles) {
  auto good = serialize_journal(sample());
  auto replace = [&](std::string from, std::string to) {
    auto t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  for (const auto& bad : {replace("\"backed_up\"", "\"installed\""), replace("\"backed_up\"", "\"Complete\""),
                          replace("\"shallow\": true", "\"other\": true"), replace("\"identifier\"", "\"ident\""),
                          replace("255", "256"), replace("\"symbolic_target\": null", "\"symbolic_target\": 3"),
                          std::string("[]"), std::string("{")})
    EXPECT_FALSE(parse_journal(bad)) << bad;
}

TEST(MigrationJournal, AtomicWriteLeavesOnlyTheTarget) {
  TempDir t;
  auto target = t.path / "a" / "b" / "file";
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  auto no_parent = write_atomic("file-without-parent", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "atomic migration file has no parent");
}

TEST(MigrationJournal, LoadsJournalsSortedAndNamesABrokenOne) {
  TempDir t;
  EXPECT_TRUE(load_journals(t.path)->empty());  // no directory: no journals
  auto j = sample();
  auto p2 = journal_path_for(t.path, "npub1b/x.git");
  auto p1 = journal_path_for(t.path, "npub1a/x.git");
  ASSERT_TRUE(write_journal(p2, j));
  ASSERT_TRUE(write_journal(p1, j));
  spit(journal_dir(t.path) / "notes.txt", "ignored");
  auto loaded = load_journals(t.path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_LT((*loaded)[0].first, (*loaded)[1].first);
  EXPECT_EQ(p1.filename().string().size(), 64u + 5u);

  spit(journal_dir(t.path) / "broken.json", "{\"version\": 1}");
  auto bad = load_journals(t.path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse migration journal " + (journal_dir(t.path) / "broken.json").string());

  ASSERT_TRUE(remove_journal(p1));
  ASSERT_TRUE(remove_journal(p1));  // already gone counts as removed
}

}  // namespace
}  // namespace vesk::git::migration
