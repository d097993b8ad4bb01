#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integrity_fixture.hpp"
#include "src/git/integrity/family_inspection.hpp"

namespace vesk::git::integrity {
namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;
using storage::ObjectFormat;

const std::string kId40 = std::string(40, 'a');
const std::string kId64 = std::string(64, 'b');

TEST(FsckReading, MissingIdsAndDiagnosticsAreBounded) {
  struct Case {
    const char* name;
    std::string output;
    ObjectFormat format;
    std::set<std::string> missing;
    std::size_t diagnostics;
    std::string first;
  };
  std::string hundred;
  std::set<std::string> hundred_ids;
  for (int i = 0; i < 100; ++i) {
    auto id = fmt::format("{:040x}", i + 1);
    hundred += "missing blob " + id + "\n";
    hundred_ids.insert(id);
  }
  const Case cases[] = {
      {"all 100 ids, first 64 lines", hundred, ObjectFormat::Sha1, hundred_ids, 64, "missing blob " + fmt::format("{:040x}", 1)},
      {"silent failure", "", ObjectFormat::Sha1, {}, 1, "git fsck exited with exit status 2"},
      {"40 digits do not count in sha256", "missing commit " + kId40 + "\n", ObjectFormat::Sha256, {}, 1,
       "missing commit " + kId40},
      {"the id-like word nearest the end", "  missing tree " + kId64 + " (from " + kId64 + ")\r\n",
       ObjectFormat::Sha256, {kId64}, 1, "missing tree " + kId64 + " (from " + kId64 + ")"},
      {"other lines are only diagnostics", "error: bad ref\n\n", ObjectFormat::Sha1, {}, 1, "error: bad ref"},
  };
  for (const auto& c : cases) {
    auto r = read_fsck_failure(c.output, c.format, "exit status 2");
    EXPECT_EQ(r.missing, c.missing) << c.name;
    EXPECT_EQ(r.diagnostics.size(), c.diagnostics) << c.name;
    ASSERT_FALSE(r.diagnostics.empty());
    EXPECT_EQ(r.diagnostics.front(), c.first) << c.name;
  }
  auto long_line = read_fsck_failure(std::string(5000, 'x'), ObjectFormat::Sha1, "exit status 1");
  EXPECT_EQ(long_line.diagnostics.front().size(), kMaxDiagnosticChars);
}

TEST(FamilySelection, RequestedIdentifiersMatchOnceEach) {
  auto a1 = *storage::FamilyKey::make(ObjectFormat::Sha1, "a");
  auto a256 = *storage::FamilyKey::make(ObjectFormat::Sha256, "a");
  auto c1 = *storage::FamilyKey::make(ObjectFormat::Sha1, "c");
  auto all = select_families({a1, c1, a256}, {});
  EXPECT_EQ(all.selected.size(), 3u);
  EXPECT_TRUE(all.unmatched.empty());
  auto some = select_families({a1, c1, a256}, {"b", "a", "b"});
  EXPECT_EQ(some.selected, (std::vector<storage::FamilyKey>{a1, a256}));
  EXPECT_EQ(some.unmatched, std::vector<std::string>{"b"});
}

TEST(FamilyDiscovery, FamiliesAndViewsAreFoundByTheirPlaceOnDisk) {
  FamilyRoot f;
  auto other = *storage::FamilyKey::make(ObjectFormat::Sha256, "repo");
  ASSERT_TRUE(f.storage.ensure_family(other));
  auto submitter = std::string(64, 'A');
  const auto prs_view = f.root / "prs" / submitter / "repo.git";
  ASSERT_TRUE(f.storage.create_thin_view(f.key, prs_view));
  // Not views: a 63-character submitter, a name that is not an npub, and a
  // view of the other format under the same identifier.
  ASSERT_TRUE(f.storage.create_thin_view(f.key, f.root / "prs" / std::string(63, 'a') / "repo.git"));
  ASSERT_TRUE(f.storage.create_thin_view(f.key, f.root / "npub1notakey" / "repo.git"));
  ASSERT_TRUE(f.storage.create_thin_view(other, f.view.parent_path().parent_path() /
                                                    platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key()) /
                                                    "repo.git"));

  auto families = discover_families(f.storage);
  ASSERT_TRUE(families) << families.error().report();
  EXPECT_EQ(*families, (std::vector<storage::FamilyKey>{f.key, other}));
  auto views = discover_views(f.storage, f.key);
  ASSERT_TRUE(views) << views.error().report();
  auto want = std::vector<fs::path>{f.view, prs_view};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*views, want);

  auto report = inspect_family(f.storage, f.key);
  ASSERT_TRUE(report) << report.error().report();
  EXPECT_TRUE(report->healthy());
  EXPECT_EQ(report->views, want);

  fs::create_directories(f.root / ".quorl" / "families" / "sha1" / "..git");
  auto invalid = discover_families(f.storage);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(),
            "invalid identifier-family path " + (f.root / ".quorl" / "families" / "sha1" / "..git").string());
}

TEST(FamilyInspection, PackFaultsAreReportedByPath) {
  FamilyRoot f;
  auto tip = FamilyRoot::make_commit(f.family, "packed");
  git_out(f.view, {"update-ref", "refs/heads/main", tip});
  git_out(f.family, {"update-ref", "refs/quorl/retained/test", tip});
  git_out(f.family, {"repack", "-a", "-d", "-q"});
  fs::path pack, idx;
  for (const auto& e : fs::directory_iterator(f.family / "objects" / "pack")) {
    if (e.path().extension() == ".pack") pack = e.path();
    if (e.path().extension() == ".idx") idx = e.path();
  }
  ASSERT_FALSE(pack.empty());
  auto orphan_idx = f.family / "objects" / "pack" / "pack-orphan.idx";
  fs::copy_file(idx, orphan_idx);
  fs::remove(idx);
  auto report = inspect_family(f.storage, f.key);
  ASSERT_TRUE(report) << report.error().report();
  EXPECT_EQ(report->pack_errors,
            (std::vector<std::string>{"index has no pack: " + orphan_idx.string(), "pack has no index: " + pack.string()}));
  EXPECT_EQ(report->missing_oids, std::set<std::string>{tip});
  EXPECT_FALSE(report->healthy());
}

}  // namespace
}  // namespace vesk::git::integrity
