// A writer killed with SIGKILL mid-ingest: every event that was answered
// Success is present after reopening, and no index entry points at a
// missing record. The child is this test binary itself, run with a filter
// that selects the ingest half below.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "store_support/events.hpp"
#include "support/child_launch.hpp"
#include "store_support/runner.hpp"
#include "varnel/src/store/varnel.hpp"

// POSIX leaves this declaration to the program; the parent copies the list to build the child's
// environment.
extern char** environ;

namespace {

using namespace store_test;
using namespace varnel::store;
namespace pn = platform::nostr;
namespace asio = boost::asio;

// The parent sets both variables and the child reads them; an ordinary run of the binary has
// neither, so the ingest half skips itself.
constexpr const char* kDirVar = "VESK_STORE_CRASH_DIR";
constexpr const char* kFdVar = "VESK_STORE_CRASH_FD";

// Depends on `n` alone, so the pipe needs to carry only the number: the parent rebuilds the event
// to learn the id it must find. Event 6 gets author key 7, kind 1617, a `p` tag of key 2 and 206
// bytes of content.
pn::Event numbered_event(std::uint32_t n) {
  pn::Event e;
  // Big-endian, so ids differ for every `n` and sort in its order: 258 gives the leading bytes 00
  // 00 01 02.
  for (int i = 0; i < 4; ++i) e.id.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  e.id.bytes[31] = 0x01;
  e.pubkey = key_of(static_cast<std::uint8_t>(n % 7 + 1));
  e.created_at = 1700000000 + n;
  e.kind = static_cast<pn::Kind>(n % 3 == 0 ? 1617 : 1);
  e.tags = {{"t", "crash"}, {"p", key_of(static_cast<std::uint8_t>(n % 5 + 1)).hex()}, {"e", id_of(9).hex()}};
  e.content = std::string(200 + n % 300, 'c');
  e.sig.bytes.fill(0x11);
  return e;
}

// The child: ingest until killed, reporting every Success on the pipe.
TEST(CrashChild, Ingest) {
  const char* dir = std::getenv(kDirVar);
  const char* fd_text = std::getenv(kFdVar);
  if (!dir || !fd_text) GTEST_SKIP() << "runs only as the child of the crash test";
  int fd = std::atoi(fd_text);
  store_test::Runner rt(4);
  VarnelBuilder b{std::filesystem::path(dir)};
  b.map_size = std::size_t{1} << 30;
  auto db = rt.run(Varnel::build(std::move(b)));
  ASSERT_TRUE(db) << db.error().display();
  std::shared_ptr<Varnel> store = *db;
  // Shared by all producers; the atomic increment hands each number out once, so no two of them
  // save the same event.
  std::atomic<std::uint32_t> next{0};
  auto producer = [&]() -> asio::awaitable<void> {
    while (true) {
      std::uint32_t n = next.fetch_add(1);
      auto r = co_await store->save_event(numbered_event(n));
      // The number is written only after the save has answered, so a line on the pipe is proof of
      // a Success and never a forecast.
      if (r && r->is_success()) {
        std::string line = std::to_string(n) + "\n";
        // A line is at most 11 bytes, far below PIPE_BUF, so the pipe takes it whole and lines of
        // concurrent producers can't mix.
        if (::write(fd, line.data(), line.size()) < 0) co_return;
      }
    }
  };
  // With the one run below, sixteen saves can be outstanding at once, so the kill is likely to
  // land among concurrent writes.
  for (int i = 0; i < 15; ++i) asio::co_spawn(rt.context(), producer(), asio::detached);
  rt.run(producer());
}

// Runs the child, collects its acknowledgements, kills it, then opens the store directly through
// LMDB and checks three things: acknowledged events exist, records have their index entries, and
// index entries have their records.
TEST(CrashRecovery, SuccessMeansCommittedAndNoIndexDangles) {
  TempDir dir;
  auto store_dir = dir.path() / "store";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kDirVar) + "=" + store_dir.string());
  env_strings.push_back(std::string(kFdVar) + "=" + std::to_string(fds[1]));
  // Resolved here to a real path, so the launch doesn't depend on how the test was invoked or on
  // the working directory.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  vesk::testing::LaunchPlan plan{self, {self, "--gtest_filter=CrashChild.Ingest"}, std::move(env_strings)};
  // The descriptor keeps its number in the child, because the environment string above already
  // names it.
  plan.dup2s = {{fds[1], fds[1]}};
  plan.null_fds = {1};
  // Launched so that it dies with this process even if the test is killed.
  auto launched = vesk::testing::launch(std::move(plan));
  ASSERT_TRUE(launched) << std::strerror(launched.error());
  const pid_t pid = *launched;
  ::close(fds[1]);
  // The child never ends by itself: make sure it goes whatever happens here.
  struct Reaper {
    pid_t pid;
    // Once waitpid has collected the child its pid may be reused, so the destructor must not
    // signal it again.
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  // Read acknowledgements until enough batches have committed, then kill.
  std::set<std::uint32_t> acked;
  // Holds the unfinished tail between reads: after "12\n3" the number 12 is taken and "3" waits
  // for its remaining digits.
  std::string pending;
  char buf[4096];
  auto take_lines = [&] {
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      acked.insert(static_cast<std::uint32_t>(std::stoul(pending.substr(0, pos))));
      pending.erase(0, pos + 1);
    }
  };
  while (acked.size() < 2000) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    take_lines();
  }
  // This also succeeds on a child that has already exited but was not waited for, so an early stop
  // is reported by the count check further down.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Wait before draining and reopening: only then is the writer gone and the set of
  // acknowledgements final.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.reaped = true;
  // Whatever was acknowledged before the kill is still in the pipe.
  while (true) {
    // With the child dead and the parent's write end closed, read returns 0 once the pipe is empty
    // instead of blocking.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  take_lines();
  ::close(fds[0]);
  ASSERT_GE(acked.size(), 2000u) << "the child stopped early";

  VarnelBuilder b(store_dir);
  b.map_size = std::size_t{1} << 30;
  auto db = lmdb::Lmdb::from_builder(b);
  ASSERT_TRUE(db) << db.error().display();
  // One transaction serves all the checks below, so they look at a single snapshot.
  auto txn = lmdb::Txn::begin(db->raw_env(), true);
  ASSERT_TRUE(txn);
  for (auto n : acked) {
    auto id = numbered_event(n).id;
    auto ev = db->get_event(txn->get(), id.data());
    // The outer result tells whether the lookup worked, the inner optional whether the event is
    // there.
    ASSERT_TRUE(ev);
    ASSERT_TRUE(ev->has_value()) << "acknowledged event " << n << " is missing";
  }
  // Every index entry names a stored record, and every record has all its
  // index entries.
  std::size_t records = 0;
  {
    auto cur = lmdb::Cursor::open(txn->get(), db->events);
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT)) {
      // The events database can hold other keys too; they are neither decoded nor counted.
      if (!lmdb::is_event_record_key(lmdb::as_view(k))) continue;
      ++records;
      auto ev = lmdb::DatabaseEvent::from_flatbuf(lmdb::as_bytes(v));
      ASSERT_TRUE(ev);
      auto keys = lmdb::EventIndexKeys::make(*ev);
      // Expected keys are derived again from the stored record. The list points into `keys`, which
      // must outlive it.
      std::vector<std::pair<MDB_dbi, const std::string*>> all = {
          {db->ci_index, &keys.ci}, {db->akc_index, &keys.akci}, {db->ac_index, &keys.aci}, {db->kc_index, &keys.kci}};
      for (const auto& t : keys.tags) {
        all.push_back({db->atc_index, &t.atci});
        all.push_back({db->ktc_index, &t.ktci});
        all.push_back({db->tc_index, &t.tci});
      }
      for (auto [dbi, key] : all) {
        auto got = lmdb::get(txn->get(), dbi, *key);
        ASSERT_TRUE(got && got->has_value()) << "record without its index entry";
      }
    }
  }
  // More records than acknowledgements is fine: the kill can fall between a commit and the write
  // of its line.
  EXPECT_GE(records, acked.size());
  for (MDB_dbi dbi : {db->ci_index, db->tc_index, db->ac_index, db->akc_index, db->atc_index, db->kc_index,
                      db->ktc_index}) {
    auto cur = lmdb::Cursor::open(txn->get(), dbi);
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT)) {
      // The opposite direction: an index value is used as the event id to look up, so an entry
      // whose record was not committed with it fails here.
      auto rec = db->get_event(txn->get(), static_cast<const std::uint8_t*>(v.mv_data));
      ASSERT_TRUE(rec && rec->has_value()) << "dangling index entry";
    }
  }
}

}  // namespace
