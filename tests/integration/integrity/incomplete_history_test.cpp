// An install that met the earlier fault: a served branch names a commit whose
// blob never came (a fetch cut short wrote the commit and its tree loose and
// its state was promoted), and its family, written by the earlier version,
// does not vouch for its refs. A state on top of it whose own objects come is
// not promoted, at the start before its storage pass has looked, nor after;
// that pass reports the incomplete history; `integrity-check --repair`
// fetches the missing history from the clone URL, after which clones work
// and the state on top is promoted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/binary_run.hpp"
#include "support/held_fetch_rig.hpp"
#include "support/pause_points.hpp"

namespace fs = std::filesystem;
using vesk::testing::eventually;
using vesk::testing::git;
using vesk::testing::HeldFetchRig;
using vesk::testing::must_git;
using vesk::testing::PausePoints;

namespace {

// Repacks `family` without `oid`, as if it had never come.
void lose_object(const fs::path& family, const std::string& oid) {
  const auto all = must_git(family, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
  std::string kept;
  for (std::size_t at = 0; at < all.size();) {
    auto nl = all.find('\n', at);
    const auto id = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (id != oid) kept += id + "\n";
    at = nl == std::string::npos ? all.size() : nl + 1;
  }
  const auto pack_dir = family / "objects" / "pack";
  std::vector<fs::path> old;
  for (const auto& e : fs::directory_iterator(pack_dir)) old.push_back(e.path());
  platform::process::Command cmd("git", {"pack-objects", "--quiet", (pack_dir / "pack").string()});
  cmd.cwd = family;
  auto r = platform::process::run_capture(cmd, kept);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().display());
  for (const auto& p : old) fs::remove(p);
  for (const auto& e : fs::directory_iterator(family / "objects"))
    if (e.path().filename().string().size() == 2) fs::remove_all(e.path());
  ASSERT_FALSE(git(family, {"cat-file", "-e", oid}).ok);
}

// The line of `out` from `from` on that holds `needle`; empty when none.
std::string line_with(const std::string& out, const std::string& needle, std::size_t from) {
  const auto at = out.find(needle, from);
  if (at == std::string::npos) return {};
  const auto begin = out.rfind('\n', at);
  const auto end = out.find('\n', at);
  return out.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? std::string::npos
                                                                                           : end - begin - 1);
}

bool read_contains(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

constexpr const char* kVouches = "history-checked";
constexpr const char* kStoragePass = "integrity_startup_storage_pass";

}  // namespace

TEST(IncompleteHistory, IsReportedHoldsWhatComesOnTopAndIsRepairedFromTheCloneUrl) {
  HeldFetchRig rig;
  // A family this version made vouches for its refs from the start.
  EXPECT_TRUE(fs::exists(rig.b_family() / kVouches));
  const auto broken = rig.accepted;
  const auto blob = must_git(rig.work(), {"rev-parse", broken.main + ":big.bin"});

  // The next state and its pull request are held on B while the host is
  // down, and stay held over the restart.
  rig.host.forward_to(0);
  const auto on_top = rig.advance(HeldFetchRig::Objects::Few);
  rig.hold_on_b(on_top);
  ASSERT_EQ(rig.b.stop(), 0) << rig.b.output();
  ASSERT_TRUE(read_contains(rig.b_git() / "purgatory-state.json", on_top.state.id.hex()));
  ASSERT_TRUE(read_contains(rig.b_git() / "purgatory-state.json", on_top.pr.id.hex()));

  // As the earlier version left it: the blob gone, nothing vouching.
  lose_object(rig.b_family(), blob);
  fs::remove(rig.b_family() / kVouches);

  // The start fetches the held state's own objects before its storage pass
  // has looked at the family: they count for nothing, main stays.
  PausePoints pauses;
  auto options = HeldFetchRig::b_options();
  options.env.merge(pauses.env({kStoragePass}));
  rig.host.forward_to(rig.a.port());
  const auto started = rig.b.output().size();
  ASSERT_TRUE(rig.b.start(options)) << rig.b.output();
  ASSERT_TRUE(pauses.wait_reached(kStoragePass)) << rig.b.output();
  ASSERT_TRUE(rig.b_logs("Purgatory git fetch pass complete", started)) << rig.b.output();
  EXPECT_NE(line_with(rig.b.output(), "Purgatory git fetch pass complete", started).find(" fetched=0"),
            std::string::npos)
      << rig.b.output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(rig.b.output().find("Git storage-integrity startup pass started", started), std::string::npos);
  EXPECT_TRUE(rig.b_has(on_top.main));
  EXPECT_FALSE(rig.serves(on_top.state)) << rig.b.output();
  EXPECT_FALSE(rig.serves(on_top.pr)) << rig.b.output();
  EXPECT_EQ(must_git(rig.b_view(), {"rev-parse", "refs/heads/main"}), broken.main);

  // The pass, with the host down: found and reported, not repaired.
  rig.host.forward_to(0);
  pauses.release(kStoragePass);
  ASSERT_TRUE(rig.b_logs("Git storage-integrity startup pass completed", started)) << rig.b.output();
  const auto out = rig.b.output().substr(started);
  EXPECT_NE(out.find("Git ref names a commit whose history is incomplete"), std::string::npos) << out;
  EXPECT_NE(out.find("ref=\"refs/heads/main\" oid=\"" + broken.main + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("Git identifier family remains unhealthy after integrity check"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(rig.b_family() / kVouches));
  EXPECT_FALSE(git(rig.b.dir(), {"clone", "--quiet", "--bare", rig.url_of(rig.b), (rig.b.dir() / "c1").string()}).ok);

  // The start's authorization pass asks the clone URLs for what is missing
  // too: the host comes back only once that pass has given up.
  ASSERT_TRUE(rig.b_logs("Git authorization-integrity startup pass completed", started)) << rig.b.output();

  // Fetched again: what the state rests on is still missing.
  rig.host.forward_to(rig.a.port());
  const auto from = rig.b.output().size();
  rig.hold_on_b(on_top);
  ASSERT_TRUE(rig.b_logs("Purgatory git fetch pass complete", from)) << rig.b.output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(rig.serves(on_top.state)) << rig.b.output();
  EXPECT_FALSE(rig.serves(on_top.pr)) << rig.b.output();
  EXPECT_EQ(must_git(rig.b_view(), {"rev-parse", "refs/heads/main"}), broken.main);

  auto queued = vesk::testing::run_binary(rig.b.dir(), {"integrity-check", "repo", "--repair"},
                                          {{"VESK_GIT_DATA_PATH", rig.b_git().string()}});
  ASSERT_EQ(queued.status, 0) << queued.err;
  ASSERT_TRUE(rig.b_logs("Manual Git storage-integrity request completed", from, std::chrono::seconds(90)))
      << rig.b.output();
  EXPECT_NE(rig.b.output().find("Git identifier family repaired", from), std::string::npos) << rig.b.output();
  EXPECT_TRUE(git(rig.b_family(), {"cat-file", "-e", blob}).ok);
  EXPECT_TRUE(fs::exists(rig.b_family() / kVouches));
  // The state on top may be promoted from here on.
  rig.expect_whole("repaired", &on_top);

  rig.hold_on_b(on_top);
  ASSERT_TRUE(rig.promoted(on_top)) << rig.b.output();
  rig.expect_whole("the state on top promoted");
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}
