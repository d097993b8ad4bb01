/*
 * Checks how outbound Git commands are built, supervised and limited, and how a few helpers read
 * URLs, ref listings and error texts. Most commands are small shell scripts started as real child
 * processes through run, which applies shortened timings. The budget object carries admissions and
 * cooldowns from one command to the next, so a test that needs a history runs several commands
 * against one budget. Tests that stop a process group first learn the shell's pid, which is also
 * the group's id, and afterwards poll until no member is left.
 */
#include "src/purgatory/sync/hardened_git.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "src/purgatory/sync/functions.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::purgatory::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::process::Command;

// Short limits let a stall play out in under a second: 400 ms of silence, then 300 ms of grace, so
// SIGKILL is due after about 700 ms. The first progress warning comes at 200 ms, before the
// silence limit.
GitWatchdogTimings fast() {
  GitWatchdogTimings t;
  t.inactivity_timeout = 400ms;
  t.termination_grace = 300ms;
  t.first_progress = 200ms;
  t.progress_interval = 300ms;
  return t;
}

Command sh(std::string script) {
  Command c("sh", {"-c", std::move(script)});
  return c;
}

// Blocks until the command has ended or been refused. The domain is the same for each run made
// here, so an earlier command on the same budget can hold back a later one.
GitResult<ObservedGitOutput> run(GitCommandBudget& budget, Command cmd, std::string_view op = kOpFetchBatch,
                                 FetchRole role = FetchRole::Primary, GitWatchdogTimings t = fast()) {
  platform::async::Runtime rt(2);
  return rt.block_on(run_budgeted_git_command(budget, nullptr, "remote.example", op, role, std::move(cmd), t));
}

// Signal 0 to a negative pid delivers nothing and just tests whether the group has members; ESRCH
// means that none are left. A killed process still counts until it has been reaped, hence the
// polling, for up to 100 times 50 ms, or 5 s.
bool group_gone(int pgid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(HardenedGitCommandTest, FixedOptionsEnvironmentAndNoSecretOnTheCommandLine) {
  HardenedGitOptions o;
  o.object_directory = "/data/families/x/objects";
  o.negotiation_algorithm = "noop";
  o.resolve_entry = "git.example:443:[2001:db8::1],192.0.2.7";
  o.authorization = "Nostr c2VjcmV0";
  auto cmd = hardened_git_command("/data/view.git", o, {"fetch", "--no-write-fetch-head", "https://git.example/r.git"});
  EXPECT_EQ(cmd.program, "git");
  // Git takes -c options only ahead of the subcommand, so the fixed and optional settings come
  // before fetch.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "http.followRedirects=false", "-c", "http.proxy=", "-c",
                                                "credential.helper=", "-c", "fetch.unpackLimit=1", "-c",
                                                "fetch.negotiationAlgorithm=noop", "-c",
                                                "http.curloptResolve=git.example:443:[2001:db8::1],192.0.2.7",
                                                "fetch", "--no-write-fetch-head", "https://git.example/r.git"}));
  // Other users of a machine can often read a command line, so the authorization value must travel
  // in the environment and not appear in any argument.
  for (const auto& a : cmd.args) EXPECT_EQ(a.find("c2VjcmV0"), std::string::npos) << a;
  auto env = [&](std::string_view k) -> std::optional<std::string> {
    for (const auto& [n, v] : cmd.env_set)
      if (n == k) return v;
    return std::nullopt;
  };
  EXPECT_EQ(env("GIT_ALLOW_PROTOCOL"), "http:https");
  EXPECT_EQ(env("LC_ALL"), "C");
  EXPECT_EQ(env("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(env("GIT_OBJECT_DIRECTORY"), "/data/families/x/objects");
  EXPECT_EQ(env("GIT_CONFIG_COUNT"), "1");
  EXPECT_EQ(env("GIT_CONFIG_KEY_0"), "http.extraHeader");
  EXPECT_EQ(env("GIT_CONFIG_VALUE_0"), "Authorization: Nostr c2VjcmV0");
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "GIT_PROXY_COMMAND"})
    EXPECT_NE(std::find(cmd.env_remove.begin(), cmd.env_remove.end(), v), cmd.env_remove.end()) << v;
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/data/view.git"));
  // A group of its own lets the watchdog signal Git together with the helpers it starts.
  EXPECT_TRUE(cmd.new_process_group);

  auto bare = hardened_git_command("/r", {}, {"ls-remote", "u"});
  // Four fixed settings make eight arguments, as each is a -c and its value; ls-remote and its URL
  // make ten. The unset options add nothing.
  EXPECT_EQ(bare.args.size(), 10u);
  for (const auto& [n, v] : bare.env_set) EXPECT_TRUE(n != "GIT_CONFIG_COUNT" && n != "GIT_OBJECT_DIRECTORY") << n;
}

TEST(HardenedGitCommandTest, GitReallyReceivesTheHeaderThroughItsEnvironment) {
  vesk::testing::TempDir dir;
  HardenedGitOptions o;
  o.authorization = "Nostr abc";
  // This subcommand prints the setting as Git itself resolved it, so the header is checked without
  // contacting a server.
  auto cmd = hardened_git_command(dir.path, o, {"config", "--get", "http.extraHeader"});
  GitCommandBudget budget;
  auto r = run(budget, std::move(cmd));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->status.success()) << r->stderr_data;
  EXPECT_EQ(r->stdout_data, "Authorization: Nostr abc\n");
}

TEST(RunBudgetedGitCommandTest, SilentGroupIsTerminatedThenKilled) {
  vesk::testing::LogCapture logs;
  GitCommandBudget budget;
  // The shell ignores SIGTERM, so only the SIGKILL after the grace stops it;
  // its background child shares the group and must go too.
  auto r = run(budget, sh("trap '' TERM; echo $$; sleep 1000 & sleep 1000; wait"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // A stall comes back as a result marked stalled, with the output captured so far, and not as an
  // error.
  EXPECT_TRUE(r->stalled);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(logs.count("Terminating inactive outbound purgatory Git process group"), 1u);
  EXPECT_EQ(logs.count("Completing inactive outbound purgatory Git process-group cleanup"), 1u);
  // The script echoes $$ before anything else. The shell leads its own group, so its pid is the
  // group id; stoi stops at the newline.
  int pgid = std::stoi(r->stdout_data);
  EXPECT_TRUE(group_gone(pgid));
}

TEST(RunBudgetedGitCommandTest, ChattyCommandRunsOnWithProgressWarnings) {
  vesk::testing::LogCapture logs;
  GitCommandBudget budget;
  // Runs longer than the silence limit, never quiet for long (a loaded
  // machine may delay a tick, not by a second and a half).
  auto timings = fast();
  timings.inactivity_timeout = 1500ms;
  // Twenty ticks 0.1 s apart take at least 2 s, longer than the 1.5 s limit. The command survives
  // because output on stderr also counts as activity and restarts the silence.
  auto r = run(budget, sh("i=0; while [ $i -lt 20 ]; do echo tick >&2; sleep 0.1; i=$((i+1)); done; echo done"),
               kOpFetchBatch, FetchRole::Primary, timings);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->stalled);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data, "done\n");
  // Each tick is five bytes with its newline, and there are twenty: 100.
  EXPECT_EQ(r->stderr_total, 100u);
  EXPECT_GE(logs.count("Outbound purgatory Git subprocess remains active"), 1u);
  EXPECT_EQ(logs.count("Terminating inactive"), 0u);
}

TEST(RunBudgetedGitCommandTest, CaptureBoundsKeepAPrefixAndCountTheRest) {
  GitCommandBudget budget;
  struct Case {
    std::string_view op;
    // The operation chooses the bound: the ref listing gets its own, the batch fetch the general
    // stdout one. Both sizes are picked to lie above their bound.
    std::size_t bytes, kept;
  } cases[] = {{kOpLsRemote, 17'000'000, kListingCaptureBound}, {kOpFetchBatch, 2'000'000, kStdoutCaptureBound}};
  for (const auto& c : cases) {
    auto r = run(budget, Command("head", {"-c", std::to_string(c.bytes), "/dev/zero"}), c.op);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->stdout_data.size(), c.kept) << c.op;
    // The total covers the discarded bytes too, so the pipe is read on past the bound; otherwise
    // head would block on a full pipe and look like a stall.
    EXPECT_EQ(r->stdout_total, c.bytes) << c.op;
    EXPECT_TRUE(r->stdout_truncated) << c.op;
    EXPECT_FALSE(r->stderr_truncated) << c.op;
  }
}

TEST(RunBudgetedGitCommandTest, RateLimitAnswerIsReturnedAndStartsTheCooldown) {
  GitCommandBudget budget;
  // Mimics Git's own wording for an HTTP 429, as the text on stderr is what shows the rate limit;
  // the exit code is 128.
  auto r = run(budget, sh("echo 'fatal: unable to access: The requested URL returned error: 429' >&2; exit 128"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status.code, 128);
  // This command would succeed at once, so its failure can come only from the cooldown that the
  // first answer started.
  auto next = run(budget, sh("true"));
  ASSERT_FALSE(next.has_value());
  ASSERT_TRUE(next.error().deferred.has_value());
  EXPECT_EQ(next.error().deferred->reason, kReasonRemoteCooldown);
  ASSERT_TRUE(next.error().deferred->retry_after.has_value());
  // Compared with a margin, because some of the cooldown has passed by the time of the second run.
  EXPECT_GT(*next.error().deferred->retry_after, 50s);
  EXPECT_EQ(next.error().display(), "Git command deferred: remote_cooldown");
}

TEST(RunBudgetedGitCommandTest, ResidualFetchIsSpeculativeExceptForRepairs) {
  GitCommandBudget budget;
  auto now = BudgetClock::now();
  // Thirty admissions at one instant use up what speculative commands may take but leave room for
  // others, as the three runs below show.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(budget.admit_at("remote.example", false, now).has_value());
  auto hedge = run(budget, sh("true"), kOpFetchResidual, FetchRole::Hedge);
  ASSERT_FALSE(hedge.has_value());
  EXPECT_EQ(hedge.error().deferred->reason, kReasonSpeculativeBudget);
  // Same role, other operation: being a hedge does not by itself make a batch fetch speculative.
  auto batch = run(budget, sh("true"), kOpFetchBatch, FetchRole::Hedge);
  EXPECT_TRUE(batch.has_value());
  // Same operation as the refused one, but the integrity role exempts it from the speculative
  // limit.
  auto repair = run(budget, sh("true"), kOpFetchResidual, FetchRole::Integrity);
  EXPECT_TRUE(repair.has_value());
}

TEST(RunBudgetedGitCommandTest, SpawnFailureIsAnErrorNotADeferral) {
  GitCommandBudget budget;
  // The program does not exist, so the start itself fails. The error carries no deferral, which
  // lets a caller tell it from a command the budget put off.
  auto r = run(budget, Command("/nonexistent/git-binary"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().deferred.has_value());
}

TEST(RunBudgetedGitCommandTest, AbandonedRunKillsItsGroup) {
  using namespace asio::experimental::awaitable_operators;
  vesk::testing::TempDir dir;
  auto pid_file = dir.path / "pid";
  GitCommandBudget budget;
  platform::async::Runtime rt(2);
  GitWatchdogTimings slow;  // production timings: only the abandonment can stop it
  rt.block_on([&]() -> asio::awaitable<void> {
    auto cmd = sh("echo $$ > '" + pid_file.string() + "'; sleep 1000 & sleep 1000; wait");
    auto running = run_budgeted_git_command(budget, nullptr, std::string("d"), kOpFetchBatch, FetchRole::Primary,
                                            std::move(cmd), slow);
    // The operator cancels whichever side is still running when the other finishes. The sleep ends
    // first, at 500 ms, and index 1 names it as the second operand; the cancelled run must then
    // take its process group down.
    auto raced = co_await (std::move(running) || platform::async::sleep_for(500ms));
    EXPECT_EQ(raced.index(), 1u);
  }());
  // An abandoned run returns no output, so the pid has to come through a file.
  std::ifstream in(pid_file);
  int pgid = 0;
  in >> pgid;
  // With pgid still 0, from a missing or empty file, group_gone would probe the test's own process
  // group, which does not go away.
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(group_gone(pgid));
}

TEST(ExtractDomainTest, HostComesFromTheAuthority) {
  struct Case {
    const char* url;
    std::optional<std::string> domain;
  } cases[] = {
      {"https://user:pw@Git.Example.com:8443/owner/repo.git", "Git.Example.com"},
      {"http://git.example.com/repo.git", "git.example.com"},
      {"https://git.example.com", "git.example.com"},
      {"https://git.example.com?x=1", "git.example.com"},
      // An "@" in the path must not pick another host.
      {"https://good.example/path@evil.example/repo.git", "good.example"},
      {"https://a@b@good.example/x", "good.example"},
      {"https://[2001:db8::1]:8080/repo.git", "[2001:db8::1]"},
      {"https://user@[2001:db8::1]/repo.git", "[2001:db8::1]"},
      {"https://[2001:db8::1/repo.git", std::nullopt},
      {"https://[]/repo.git", std::nullopt},
      {"https:///repo.git", std::nullopt},
      {"https://user@/repo.git", std::nullopt},
      {"https://:443/repo.git", std::nullopt},
      {"ssh://git.example.com/repo.git", std::nullopt},
      {"HTTPS://git.example.com/repo.git", std::nullopt},
      {"git@git.example.com:repo.git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(functions::extract_domain(c.url), c.domain) << c.url;
  // URLs without a domain drop out and the rest keep their order.
  EXPECT_EQ(functions::urls_with_domain({"ssh://a/b", "https://b/c", "https:///x", "http://d/e"}),
            (std::vector<std::string>{"https://b/c", "http://d/e"}));
}

TEST(ParseAdvertisedOidsTest, KeepsFortyHexDigitIdsOnly) {
  std::string a(40, 'a'), b = "0123456789ABCDEFabcdef0123456789abcdef01";
  // The first id is listed twice and kept once, and the mixed-case one is kept as written. The
  // 64-digit id is too long, and 39 d's with a g have the right length but a wrong digit. The last
  // line has neither tab nor newline and still counts.
  std::string listing = a + "\tHEAD\n" + a + "\trefs/heads/main\n" + b + "\trefs/tags/v1\n" + std::string(64, 'c') +
                        "\trefs/heads/sha256\n" + std::string(39, 'd') + "g\trefs/heads/bad\n\nnot an id\n" +
                        std::string(40, 'e');
  EXPECT_EQ(functions::parse_advertised_oids(listing), (std::set<std::string>{a, b, std::string(40, 'e')}));
}

class FakeNaughty : public vesk::sync::NaughtyList {
 public:
  std::optional<vesk::sync::NaughtyCategory> classify_error(std::string_view error) const override {
    if (error.find("Could not resolve host") != std::string_view::npos)
      return vesk::sync::NaughtyCategory::DnsLookupFailed;
    return std::nullopt;
  }
  bool record(std::string_view key, vesk::sync::NaughtyCategory, std::string_view) override {
    keys.emplace_back(key);
    // True for the first call and false from then on, whatever the key: the answer that tells a
    // new entry from a known one.
    return keys.size() == 1;
  }
  bool is_naughty(std::string_view) const override { return false; }
  std::vector<std::string> keys;
};

TEST(RecordRemoteFailureTest, OnlyClassifiedFailuresOfURLsWithADomainAreRecorded) {
  vesk::testing::LogCapture logs;
  FakeNaughty n;
  functions::record_remote_failure(n, "https://a.example/r.git", "fatal: Could not resolve host: a.example",
                                   "ls-remote");
  functions::record_remote_failure(n, "https://a.example/r.git", "fatal: Could not resolve host: a.example", "fetch");
  functions::record_remote_failure(n, "https://b.example/r.git", "fatal: repository not found", "fetch");
  functions::record_remote_failure(n, "ssh://c.example/r.git", "Could not resolve host", "fetch");
  // The key is recorded twice because the helper does not filter repeats. The b.example failure
  // matches no category, and the ssh URL has no domain to record.
  EXPECT_EQ(n.keys, (std::vector<std::string>{"a.example", "a.example"}));
  // The first record returned true and gave this message; the second returned false and gave the
  // one below.
  EXPECT_EQ(logs.count("Git remote domain added to naughty list"), 1u);
  EXPECT_EQ(logs.count("Git remote operation failed (domain on naughty list)"), 1u);
}

}  // namespace
}  // namespace vesk::purgatory::sync
