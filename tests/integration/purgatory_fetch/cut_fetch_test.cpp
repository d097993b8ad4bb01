// A purgatory fetch whose transfer is cut short (the clone host drops the
// connection after so many bytes, the server is stopped or killed, the
// fetch's git is killed) leaves nothing that makes the commit look present:
// the held state and pull request stay held, every clone of the repository
// works and is whole, also after a restart, and once the host serves again
// they are promoted with their whole history. With few objects (which git
// used to write loose one by one, the commit and its tree before the blob)
// and with more than git's unpack limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/held_fetch_rig.hpp"
#include "support/leftovers.hpp"

namespace fs = std::filesystem;
using vesk::testing::eventually;
using vesk::testing::fetch_git_of;
using vesk::testing::gits_below;
using vesk::testing::git_temporaries;
using vesk::testing::HeldFetchRig;
using vesk::testing::listed;
using vesk::testing::writing_a_pack;

namespace {

enum class Cut { HostDrops, Sigterm, Sigkill, GitKilled };

struct Row {
  const char* name;
  Cut cut;
  std::size_t after_bytes = 0;  // HostDrops only
};

constexpr Row kRows[] = {
    {"host drops after 4 KB", Cut::HostDrops, 4 << 10},
    {"host drops after 64 KB", Cut::HostDrops, 64 << 10},
    {"host drops after 256 KB", Cut::HostDrops, 256 << 10},
    {"server stopped with SIGTERM", Cut::Sigterm},
    {"server killed with SIGKILL", Cut::Sigkill},
    {"fetch's git killed", Cut::GitKilled},
};

std::size_t count(const std::string& text, const std::string& needle, std::size_t from) {
  std::size_t n = 0;
  for (auto at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Cuts the round's fetch as the row says and leaves the host answering 404,
// B running. False when the cut could not be staged.
bool cut_the_fetch(HeldFetchRig& rig, const HeldFetchRig::Round& round, const Row& row) {
  const auto from = rig.b.output().size();
  if (row.cut == Cut::HostDrops) {
    const int before = rig.host.cuts();
    rig.host.cut_after(row.after_bytes);
    rig.hold_on_b(round);
    // Cut, and the fetch that was cut has ended.
    if (!eventually([&] { return rig.host.cuts() > before; }, std::chrono::seconds(60))) return false;
    rig.host.forward_to(0);
    rig.host.cut_after(0);
    return eventually([&] { return gits_below(rig.b).empty(); });
  }
  rig.host.throttle(128 << 10);
  rig.hold_on_b(round);
  if (!eventually([&] { return writing_a_pack(rig.b_family()); }, std::chrono::seconds(60))) return false;
  rig.host.forward_to(0);
  if (row.cut == Cut::GitKilled) {
    const pid_t fetch = fetch_git_of(rig.b);
    if (fetch <= 0 || ::kill(fetch, SIGKILL) != 0) return false;
    const bool cleaned = eventually([&] {
      return count(rig.b.output(), "Removed what a failed git left in an object directory", from) > 0 && gits_below(rig.b).empty();
    });
    rig.host.throttle(0);
    return cleaned;
  }
  rig.b.child().signal(row.cut == Cut::Sigterm ? SIGTERM : SIGKILL);
  rig.b.child().wait();
  rig.host.throttle(0);
  return rig.restart_b(false);
}

// Held, or (a kill that came once the pack was whole) promoted whole; never
// a commit that looks present without its history.
void expect_held_or_whole(HeldFetchRig& rig, const HeldFetchRig::Round& round, const Row& row, const char* when) {
  SCOPED_TRACE(std::string(row.name) + ", " + when);
  if (row.cut == Cut::Sigterm || row.cut == Cut::Sigkill) {
    // The kill may have come once the pack was whole: the start may be
    // promoting the round, and then with its whole history.
    rig.expect_whole(when, &round);
  } else {
    EXPECT_FALSE(rig.serves(round.state)) << "promoted though its fetch was cut\n" << rig.b.output();
    EXPECT_FALSE(rig.serves(round.pr)) << rig.b.output();
    EXPECT_FALSE(rig.b_has(round.main)) << rig.b.output();
    EXPECT_FALSE(rig.b_has(round.feature)) << rig.b.output();
    rig.expect_whole(when);
  }
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
}

void run_rows(HeldFetchRig::Objects objects) {
  HeldFetchRig rig;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto round = rig.advance(objects);
    ASSERT_TRUE(cut_the_fetch(rig, round, row)) << rig.b.output();
    expect_held_or_whole(rig, round, row, "after the cut");

    ASSERT_TRUE(rig.restart_b()) << rig.b.output();
    // The start's own promotion of what is already here has had its turn.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expect_held_or_whole(rig, round, row, "after a restart");

    // The host serves again: the events (those a kill lost come again) are
    // promoted, with their whole history.
    rig.host.forward_to(rig.a.port());
    rig.hold_on_b(round);
    ASSERT_TRUE(rig.promoted(round)) << rig.b.output();
    rig.expect_whole("once promoted");
  }
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

}  // namespace

TEST(CutPurgatoryFetch, FewObjectsStayHeldUntilTheirWholeHistoryIsHere) { run_rows(HeldFetchRig::Objects::Few); }

TEST(CutPurgatoryFetch, MoreObjectsThanTheUnpackLimitStayHeldUntilTheirWholeHistoryIsHere) {
  run_rows(HeldFetchRig::Objects::Many);
}
