/*
 * Runs RefLocks and the plan's verify() against real git repositories. RefLocks::prepare takes
 * pairs of ref and expected id, a zero id meaning absent, and either locks them all or gives an
 * error; a child git process then holds the locks until they are released or dropped. A plan
 * checks the commands it answers itself in this way, and in these tests an atomic push keeps its
 * locks past verify() until release_ref_locks(). The outcome is judged from outside, through other
 * git commands, lock files, signals to the child and the rebuilt report.
 */
#include "src/http/git/push/ref_locks.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/async/runtime.hpp"
#include "platform/process/run.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/push/plan.hpp"
#include "support/eventually.hpp"
#include "tests/src/git/git_fixture.hpp"

namespace {

using vesk::git::protocol::PktLine;
using vesk::git::receive_pack_plan::ReceivePackPlan;
using vesk::git::receive_pack_plan::RefLocks;
using vesk::git::receive_pack_plan::Verification;
using vesk::testing::git;
using vesk::testing::SampleRepo;

const std::string kZero(40, '0');

// Whether a plain `git update-ref` of the ref succeeds now.
bool can_move(const std::filesystem::path& repo, const std::string& ref, const std::string& oid) {
  // No old value is named, so what the ref holds at the moment does not matter. A true answer has
  // a side effect: the ref has then really been moved or created.
  platform::process::Command cmd("git", {"update-ref", ref, oid});
  cmd.cwd = repo;
  auto r = platform::process::run_capture(cmd);
  return r && r->status.success();
}

TEST(RefLocks, VerifiesExpectedValuesAndAbsence) {
  SampleRepo sample;
  git(sample.repo, {"update-ref", "refs/heads/main", sample.commit});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> refs;
    bool ok;
  };
  // Dropping locks does not wait for git, so a lock may outlive its case. The two cases that must
  // pass use different refs, main and gone, and cannot get in each other's way.
  const std::vector<Case> cases = {
      {"ref holds the id", {{"refs/heads/main", sample.commit}}, true},
      {"ref holds another id", {{"refs/heads/main", std::string(40, 'a')}}, false},
      {"absent ref expected absent", {{"refs/heads/gone", kZero}}, true},
      {"present ref expected absent", {{"refs/heads/main", kZero}}, false},
      {"one of two fails", {{"refs/heads/gone", kZero}, {"refs/heads/main", kZero}}, false},
  };
  for (const auto& c : cases) {
    // The pairs succeed or fail as one: in the last case gone is absent as expected, but main is
    // not, so no locks are given.
    auto locks = RefLocks::prepare(sample.repo, c.refs);
    EXPECT_EQ(locks.has_value(), c.ok) << c.name;
    // There is one message for each kind of mismatch, also when the ref exists with another id.
    if (!locks) EXPECT_EQ(locks.error().display(), "ref absence verification failed") << c.name;
  }
}

// The pid of this process's child `git`, or -1.
pid_t child_git() {
  std::error_code ec;
  // Processes may vanish during the scan, so errors go into ec and an unreadable stat file is
  // skipped. The first match is returned, which is why the callers have just one git child at the
  // time.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(git)") == std::string::npos) continue;
    // A stat line looks like "4242 (git) S 4200 ...". Reading starts two characters after the last
    // closing parenthesis, as the name in parentheses may hold some itself; the state is read just
    // to get to the parent pid.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) return std::stoi(it->path().filename().string());
  }
  return -1;
}

TEST(RefLocks, HeldLocksKeepOtherWritersAwayUntilReleasedOrDropped) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "released");
    SampleRepo sample;
    git(sample.repo, {"update-ref", "refs/heads/main", sample.commit});
    // gone is locked although it does not exist: holding its absence means that nobody can create
    // it meanwhile.
    auto locks = RefLocks::prepare(sample.repo, {{"refs/heads/main", sample.commit}, {"refs/heads/gone", kZero}});
    ASSERT_TRUE(locks) << locks.error().display();
    EXPECT_FALSE(can_move(sample.repo, "refs/heads/gone", sample.commit));
    EXPECT_FALSE(can_move(sample.repo, "refs/heads/main", sample.tag));
    if (drop) {
      // Dropping never waits for git (an I/O thread may drop a plan): not
      // even for one that cannot go on yet.
      const pid_t held = child_git();
      // This check must come before the signal: kill() with -1 would address every process the
      // user may signal.
      ASSERT_GT(held, 0);
      ASSERT_EQ(::kill(held, SIGSTOP), 0);
      // The optional lets the test choose the moment of destruction. If that waited for the child,
      // reset() would hang here, because a stopped process cannot exit.
      std::optional<RefLocks> dropped(std::move(*locks));
      dropped.reset();
      // The locks are files, so they keep other writers out even while the git that made them is
      // stopped.
      EXPECT_FALSE(can_move(sample.repo, "refs/heads/gone", sample.commit));
      ASSERT_EQ(::kill(held, SIGCONT), 0);
      // Signal 0 merely tests whether the pid exists, and it still does for a process that has
      // exited but was not reaped. The check therefore passes once the dropped git has been reaped
      // too.
      EXPECT_TRUE(vesk::testing::eventually([&] { return ::kill(held, 0) != 0; }));
    } else {
      locks->release();
    }
    // Let go without commit: the transaction is aborted, nothing changed.
    EXPECT_EQ(git(sample.repo, {"rev-parse", "refs/heads/main"}), sample.commit);
    EXPECT_FALSE(std::filesystem::exists(sample.repo / "refs/heads/gone"));
    EXPECT_FALSE(std::filesystem::exists(sample.repo / "refs/heads/main.lock"));
    EXPECT_TRUE(can_move(sample.repo, "refs/heads/gone", sample.commit));
  }
}

TEST(RefLocks, PlanVerificationMarksCommandsAndAtomicPushesKeepTheLocks) {
  SampleRepo sample;
  git(sample.repo, {"update-ref", "refs/heads/main", sample.commit});
  git(sample.repo, {"update-ref", "refs/heads/dev", sample.commit});
  auto pkt = [](const std::string& s) { return PktLine::data(s).encode(); };
  // An id the repository does not hold. The plan checks that the ref is absent, not that it had
  // the old value named by the client.
  const std::string other(40, 'b');
  // main is already at its id, gone is already gone; dev is expected gone
  // by the client but the plan's ref map (stale) says it is absent too.
  auto body = [&](const std::string& caps) {
    return pkt(kZero + " " + sample.commit + " refs/heads/main" + '\0' + caps + "\n") +
           pkt(other + " " + kZero + " refs/heads/gone\n") + pkt(other + " " + kZero + " refs/heads/dev\n") + "0000";
  };
  std::map<std::string, std::string> stale{{"refs/heads/main", sample.commit}};

  // dev is missing from the stale map, so prepare() takes its deletion as already applied;
  // verify() then finds the ref in the repository.
  auto plain = ReceivePackPlan::prepare(body("report-status"), stale);
  ASSERT_TRUE(plain);
  plain->verify(sample.repo);
  EXPECT_EQ(plain->commands()[0].verification, Verification::Verified);
  EXPECT_EQ(plain->commands()[1].verification, Verification::Verified);
  EXPECT_EQ(plain->commands()[2].verification, Verification::Failed);
  // Without atomic each command stands alone: the failure of dev is kept on its own command and
  // does not count against the push as a whole at this point.
  EXPECT_FALSE(plain->verification_failed());
  EXPECT_FALSE(plain->holds_ref_locks());
  // The plan answers all three commands itself, so an empty status from git is no missing report
  // here and main can still be ok.
  auto report = plain->response("");
  EXPECT_NE(report.find("ok refs/heads/main\n"), std::string::npos);
  EXPECT_NE(report.find("ng refs/heads/dev ref absence verification failed\n"), std::string::npos);
  EXPECT_TRUE(plain->push_failed());

  auto atomic = ReceivePackPlan::prepare(body("report-status atomic"), stale);
  ASSERT_TRUE(atomic);
  atomic->verify(sample.repo);
  EXPECT_TRUE(atomic->verification_failed());
  // main would pass by itself, but in an atomic push the failure of dev is put on each command.
  EXPECT_EQ(atomic->commands()[0].verification, Verification::Failed);
  EXPECT_NE(atomic->response("").find("ng refs/heads/main atomic push failure\n"), std::string::npos);

  // An atomic push whose applied refs verify keeps them locked until released.
  auto good = ReceivePackPlan::prepare(pkt(kZero + " " + sample.commit + " refs/heads/main" + '\0' + "report-status atomic\n") +
                                           pkt(other + " " + kZero + " refs/heads/gone\n") + "0000",
                                       {{"refs/heads/main", sample.commit}});
  ASSERT_TRUE(good);
  good->verify(sample.repo);
  EXPECT_FALSE(good->verification_failed());
  EXPECT_TRUE(good->holds_ref_locks());
  // gone is absent and the commit exists, so the held lock is what makes this fail; the same call
  // succeeds after the release.
  EXPECT_FALSE(can_move(sample.repo, "refs/heads/gone", sample.commit));
  platform::async::Runtime rt(1);
  rt.block_on(good->release_ref_locks());
  EXPECT_TRUE(can_move(sample.repo, "refs/heads/gone", sample.commit));
}

}  // namespace

namespace {

TEST(RefLocks, ALockGitThatWentFailsTheRefsItHeldAndOneStoppedForGoodHeldThem) {
  // The lock git of an atomic push killed before the release: its refs went
  // unguarded, so they are refused and the push has no "ok"; stopped for
  // good: its lock files kept every other writer out, so the refs held and
  // the push stands, and the release kills it. Either way it may leave its
  // lock files, for the caller to remove.
  const struct {
    const char* what;
    int signal;
    bool lost;
  } cases[] = {
      {"killed", SIGKILL, true},
      {"stopped for good", SIGSTOP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleRepo sample;
    git(sample.repo, {"update-ref", "refs/heads/main", sample.commit});
    auto pkt = [](const std::string& s) { return PktLine::data(s).encode(); };
    // Both commands are already applied, main by a step from its id to itself and gone by being
    // absent, so the whole push depends on the locks.
    auto plan = ReceivePackPlan::prepare(
        pkt(sample.commit + " " + sample.commit + " refs/heads/main" + '\0' + "report-status atomic\n") +
            pkt(sample.commit + " " + kZero + " refs/heads/gone\n") + "0000",
        {{"refs/heads/main", sample.commit}});
    ASSERT_TRUE(plan);
    plan->verify(sample.repo);
    ASSERT_TRUE(plan->holds_ref_locks());
    ASSERT_TRUE(plan->ref_lock_watch()->held());
    const pid_t locker = child_git();
    ASSERT_GT(locker, 0);
    ASSERT_EQ(::kill(locker, c.signal), 0);
    if (c.lost) {
      // The death of the child is noticed with some delay, so it is polled for. The stopped child
      // gives no such event, and the test goes straight to the release.
      EXPECT_TRUE(vesk::testing::eventually([&] { return !plan->ref_lock_watch()->held(); }));
    }
    platform::async::Runtime rt(1);
    rt.block_on(plan->release_ref_locks());
    // An exited but unreaped child would still answer signal 0, so the release must also have
    // waited for it.
    EXPECT_EQ(::kill(locker, 0), -1) << "the lock git is reaped";
    EXPECT_EQ(plan->ref_locks_lost(), c.lost);
    // True in both cases: one git dies from the test's signal, the other from the release.
    EXPECT_TRUE(plan->lock_git_killed());
    const std::string report = plan->response("");
    if (c.lost) {
      EXPECT_NE(report.find("ng refs/heads/main ref lock lost\n"), std::string::npos) << report;
      EXPECT_NE(report.find("ng refs/heads/gone ref lock lost\n"), std::string::npos) << report;
      // The space matters: "unpack ok\n" has a newline after ok and does not match, while a result
      // line for a ref would.
      EXPECT_EQ(report.find("ok "), std::string::npos) << report;
    } else {
      EXPECT_NE(report.find("ok refs/heads/main\n"), std::string::npos) << report;
      EXPECT_NE(report.find("ok refs/heads/gone\n"), std::string::npos) << report;
    }
    EXPECT_EQ(plan->push_failed(), c.lost);
    // A process ended by SIGKILL gets no chance to clean up, so the lock file is still there.
    EXPECT_TRUE(std::filesystem::exists(sample.repo / "refs/heads/main.lock"));
  }
}

}  // namespace
