// Installs an earlier version made (the same data with no pair mark on
// either side and no watermark of the applied deletion requests, which is
// what it left) and installs of this one, in the states an upgrade, a start
// cut off while it marks the pair, a restore or a move leaves them: each is
// served at the next plain start, or refused by the start and every command
// in one line that says what to do, with nothing changed, and served once
// that is done. A served pair's commands do what they do on the default
// layout.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/binary_run.hpp"
#include "support/git_work.hpp"
#include "support/pause_points.hpp"
#include "support/served_data.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::BinaryRun;
using vesk::testing::expect_intact;
using vesk::testing::must_git;
using vesk::testing::PausePoints;
using vesk::testing::populate;
using vesk::testing::run_binary;
using vesk::testing::ServerData;
using vesk::testing::ServerProcess;
using vesk::testing::TempDir;
using vesk::testing::tree;

namespace {

fs::path relay_mark(const ServerData& d) { return d.relay() / "data-pair"; }
fs::path git_mark(const ServerData& d) { return d.git() / ".quorl" / "data-pair"; }
fs::path pending_mark(const ServerData& d) { return d.relay() / "data-pair.pending"; }

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// What an earlier version left.
void as_earlier_version(const ServerData& d) {
  EXPECT_TRUE(fs::remove(git_mark(d)));
  EXPECT_TRUE(fs::remove(relay_mark(d)));
  EXPECT_TRUE(fs::remove(d.git() / "deletion-requests-applied.json"));
}

// The same data, given on other paths.
ServerData on_paths(ServerData d, const fs::path& relay, const fs::path& git_root) {
  d.archive = git_root / d.archive.lexically_relative(d.git());
  d.relay_dir = relay;
  d.git_dir = git_root;
  return d;
}

// A start on `d`'s paths, SIGKILLed once it reaches the pause point.
void kill_start_at(const ServerData& d, const std::string& point) {
  PausePoints pauses;
  ServerProcess run;
  auto env = run.default_env();
  for (const auto& [k, v] : d.options().env) env[k] = v;
  for (const auto& [k, v] : pauses.env({point})) env[k] = v;
  ASSERT_TRUE(run.child().spawn(VESK_BINARY_PATH, {"serve"}, env, run.dir()));
  ASSERT_TRUE(pauses.wait_reached(point)) << run.output();
  run.child().signal(SIGKILL);
  run.child().wait();
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

using Flags = std::vector<std::string>;
const std::vector<Flags> kCleanups{{}, {"--purge-orphans"}, {"--execute"}, {"--execute", "--purge-orphans"}};

BinaryRun cleanup(const fs::path& cwd, const ServerData& d, const Flags& flags) {
  std::vector<std::string> args{"cleanup-empty-repos", "--relay-data-path", d.relay().string(), "--git-data-path",
                                d.git().string()};
  args.insert(args.end(), flags.begin(), flags.end());
  return run_binary(cwd, std::move(args));
}

BinaryRun eject(const fs::path& cwd, const ServerData& d, const std::string& identifier = "gone") {
  return run_binary(cwd, {"holding-eject", "--owner", d.npub, "--identifier", identifier, "--relay-data-path",
                          d.relay().string(), "--git-data-path", d.git().string()});
}

BinaryRun queue_check(const fs::path& cwd, const ServerData& d) {
  return run_binary(cwd, {"integrity-check", "kept", "--git-data-path", d.git().string()});
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every command on a served pair, with the pair's own paths and names
// replaced, so that the transcripts of two pairs compare.
std::string commands_on(const ServerData& d, const fs::path& cwd) {
  // An orphan with a commit: --purge-orphans decides whether it goes.
  const auto stray_owner = pn::encode_npub(pn::Keys::generate().public_key());
  const auto stray = d.git() / stray_owner / "stray.git";
  fs::create_directories(stray.parent_path());
  must_git(stray.parent_path(), {"init", "--quiet", "--bare", stray.string()});
  must_git(d.dir / "work", {"push", "--quiet", stray.string(), "main"});
  std::string all;
  auto add = [&all](const std::string& what, const BinaryRun& r) {
    all += "$ " + what + " -> exit " + std::to_string(r.status) + "\n" + r.out + r.err;
  };
  for (const auto& flags : kCleanups) {
    std::string label = "cleanup-empty-repos";
    for (const auto& f : flags) label += " " + f;
    add(label, cleanup(cwd, d, flags));
  }
  add("holding-eject", eject(cwd, d));
  add("integrity-check", queue_check(cwd, d));
  // The longer path first: one may lie inside the other.
  std::vector<std::pair<std::string, std::string>> names{{d.relay().string(), "<relay>"},
                                                         {d.git().string(), "<git>"}};
  if (names[0].first.size() < names[1].first.size()) std::swap(names[0], names[1]);
  names.emplace_back(stray_owner, "<stray>");
  names.emplace_back(d.npub, "<owner>");
  names.emplace_back(d.keys.public_key().hex(), "<owner hex>");
  for (const auto& [from, to] : names) replace_all(all, from, to);
  std::string out;
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const auto line = all.substr(at, end - at);
    if (!line.starts_with("Finished in ")) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The state a row leaves, the line it is refused with (none: served at
// once) and the step that line names, which returns the paths to serve.
struct Situation {
  ServerData data;
  std::string refusal = {};
  bool git_side = false;  // integrity-check, given only the git data path, is refused too
  std::function<ServerData()> remedy = nullptr;
};

// The start and every command refuse `s` in its one line and change nothing.
void expect_refused_everywhere(const Situation& s, const fs::path& cwd) {
  const auto before = tree(s.data.dir);
  const std::string line = "Error: " + s.refusal + "\n";
  {
    ServerProcess run;
    if (run.start(s.data.options())) {
      ADD_FAILURE() << "served:\n" << run.output();
      run.stop();
    } else {
      EXPECT_EQ(run.child().wait(), 1) << run.output();
      EXPECT_NE(run.output().find(line), std::string::npos) << run.output();
      EXPECT_EQ(run.output().find("Caused by"), std::string::npos) << run.output();
    }
  }
  for (const auto& flags : kCleanups) {
    auto r = cleanup(cwd, s.data, flags);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, line) << (flags.empty() ? "" : flags.back());
  }
  auto ejected = eject(cwd, s.data);
  EXPECT_EQ(ejected.status, 1) << ejected.out;
  EXPECT_EQ(ejected.err, line);
  if (s.git_side) {
    auto queued = queue_check(cwd, s.data);
    EXPECT_EQ(queued.status, 1) << queued.out;
    EXPECT_EQ(queued.err, line);
  }
  EXPECT_EQ(tree(s.data.dir), before);
}

std::string relay_unmarked(const ServerData& d) {
  return "Relay data directory " + d.relay().string() + " has no pair mark " + relay_mark(d).string() +
         " beside the marked git data directory " + d.git().string() +
         ": if it is that git data's relay data (restored from a copy made before the marks), copy " +
         git_mark(d).string() + " to " + relay_mark(d).string() + "; otherwise check --relay-data-path";
}

std::string git_unmarked(const ServerData& d) {
  return "Git data directory " + d.git().string() + " has no pair mark " + git_mark(d).string() +
         " beside the marked relay data directory " + d.relay().string() +
         ": if it is that relay data's git data (restored from a copy made before the marks), copy " +
         relay_mark(d).string() + " to " + git_mark(d).string() + "; otherwise check --git-data-path";
}

std::string made_at(const fs::path& given, const fs::path& made, const std::string& to_do) {
  return "Git data directory " + given.string() + " was made at " + made.string() +
         ", and its repositories find their objects by that path; " + to_do + " (check --git-data-path)";
}

// A directory moved away, and back as the refusal says.
Situation moved(const ServerData& d, const ServerData& now, const fs::path& from, const fs::path& to) {
  return {now, made_at(now.git(), fs::weakly_canonical(d.git()), "move it back there"), true, [d, from, to] {
            fs::rename(from, to);
            return d;
          }};
}

// An earlier version's install, one of whose directories (`which`) is
// restored from a backup made before the marks, after a start of this
// version marked the pair and served past the marking.
ServerData restored_after_serving(ServerProcess& server, fs::path (ServerData::*which)() const) {
  auto d = populate(server);
  as_earlier_version(d);
  const auto dir = (d.*which)();
  const auto backup = server.dir() / ("backup-" + dir.filename().string());
  copy_tree(dir, backup);
  EXPECT_TRUE(server.start(d.options())) << server.output();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(fs::exists(d.git() / "deletion-requests-applied.json"));
  fs::remove_all(dir);
  copy_tree(backup, dir);
  return d;
}

using Row = std::pair<std::string, std::function<Situation(ServerProcess&)>>;

std::vector<Row> rows() {
  return {
      // The first row's commands are the reference for every other row's.
      {"an earlier version's install",
       [](ServerProcess& server) {
         auto d = populate(server);
         as_earlier_version(d);
         return Situation{d};
       }},
      {"an earlier version's relay data in S with its git data in S/git",
       [](ServerProcess& server) {
         auto d = populate(server, server.dir() / "S", server.dir() / "S" / "git");
         as_earlier_version(d);
         return Situation{d};
       }},
      {"an earlier version's git data in S with its relay data in S/relay",
       [](ServerProcess& server) {
         auto d = populate(server, server.dir() / "S" / "relay", server.dir() / "S");
         as_earlier_version(d);
         return Situation{d};
       }},
      {"an earlier version's install whose first start was killed after the pending mark",
       [](ServerProcess& server) {
         auto d = populate(server);
         as_earlier_version(d);
         kill_start_at(d, "pair_mark_pending_written");
         EXPECT_EQ(first_line(pending_mark(d)).size(), 32u);
         EXPECT_FALSE(fs::exists(git_mark(d)));
         EXPECT_FALSE(fs::exists(relay_mark(d)));
         return Situation{d};
       }},
      {"an earlier version's install whose first start was killed between the two marks",
       [](ServerProcess& server) {
         auto d = populate(server);
         as_earlier_version(d);
         kill_start_at(d, "pair_mark_git_written");
         EXPECT_EQ(first_line(pending_mark(d)), first_line(git_mark(d)));
         EXPECT_FALSE(fs::exists(relay_mark(d)));
         return Situation{d};
       }},
      // A version that marked without the pending mark wrote the git mark,
      // then the relay mark; killed between the two, it left the git mark
      // alone, and no start got past the marking (no watermark).
      {"an earlier version's install whose first start by a version without the pending mark was killed between "
       "the two marks",
       [](ServerProcess& server) {
         auto d = populate(server);
         as_earlier_version(d);
         std::ofstream(git_mark(d)) << "5f0c2a9e4b7d1386a0e9c4f2b8d6e175\n";
         // The commands take it as marked and leave the marking to serve.
         const auto before = tree(d.dir);
         auto dry = cleanup(server.dir(), d, {});
         EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
         auto held = eject(server.dir(), d, "kept");
         EXPECT_EQ(held.status, 0) << held.out << held.err;
         EXPECT_EQ(tree(d.dir), before);
         return Situation{d};
       }},
      {"an earlier version's nested install whose first start was killed between the two marks",
       [](ServerProcess& server) {
         auto d = populate(server, server.dir() / "S", server.dir() / "S" / "git");
         as_earlier_version(d);
         kill_start_at(d, "pair_mark_git_written");
         EXPECT_FALSE(fs::exists(relay_mark(d)));
         return Situation{d};
       }},
      {"a relay data directory restored from a backup made before the marks",
       [](ServerProcess& server) {
         auto d = restored_after_serving(server, &ServerData::relay);
         return Situation{d, relay_unmarked(d), false, [d] {
                            fs::copy_file(git_mark(d), relay_mark(d));
                            return d;
                          }};
       }},
      {"a git data directory restored from a backup made before the marks",
       [](ServerProcess& server) {
         auto d = restored_after_serving(server, &ServerData::git);
         return Situation{d, git_unmarked(d), false, [d] {
                            fs::copy_file(relay_mark(d), git_mark(d));
                            return d;
                          }};
       }},
      {"the git data directory moved",
       [](ServerProcess& server) {
         auto d = populate(server);
         const auto to = server.dir() / "moved-git";
         fs::rename(d.git(), to);
         return moved(d, on_paths(d, d.relay(), to), to, d.git());
       }},
      {"the parent of both directories renamed",
       [](ServerProcess& server) {
         auto d = populate(server, server.dir() / "home" / "relay", server.dir() / "home" / "git");
         const auto to = server.dir() / "renamed";
         fs::rename(server.dir() / "home", to);
         return moved(d, on_paths(d, to / "relay", to / "git"), to, server.dir() / "home");
       }},
      {"the git data directory copied elsewhere and the original removed",
       [](ServerProcess& server) {
         auto d = populate(server);
         const auto to = server.dir() / "copied-git";
         copy_tree(d.git(), to);
         fs::remove_all(d.git());
         return moved(d, on_paths(d, d.relay(), to), to, d.git());
       }},
      // The link leads git to this very directory, but the held
      // announcements' views are kept by their old paths too: it serves
      // under the path it was made at.
      {"the git data directory moved with a symbolic link left at the old path",
       [](ServerProcess& server) {
         auto d = populate(server);
         const auto to = server.dir() / "real-git";
         const auto made = fs::canonical(d.git());
         fs::rename(d.git(), to);
         fs::create_directory_symlink(to, d.git());
         const auto now = on_paths(d, d.relay(), to);
         return Situation{now, made_at(now.git(), made, "give that path"), true, [d] { return d; }};
       }},
  };
}

}  // namespace

TEST(PairRecovery, EveryStateAnUpgradeACutOffStartARestoreOrAMoveLeavesIsServedOrRefusedWithWhatToDo) {
  const TempDir cwd("vesk-pair-recovery-cwd");
  std::optional<std::string> reference;
  // This row's failures so far (HasFailure() counts the earlier rows' too).
  auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (const auto& [name, make] : rows()) {
    SCOPED_TRACE(name);
    const auto failed_before = failures();
    ServerProcess server;
    auto s = make(server);
    ASSERT_EQ(failures(), failed_before);
    auto served = s.data;
    if (!s.refusal.empty()) {
      expect_refused_everywhere(s, cwd.path());
      served = s.remedy();
    }
    const auto from = server.output().size();
    expect_intact(server, served);
    ASSERT_EQ(failures(), failed_before) << server.output();
    // One pair: the same mark on both sides, nothing pending.
    EXPECT_EQ(first_line(relay_mark(served)).size(), 32u);
    EXPECT_EQ(first_line(relay_mark(served)), first_line(git_mark(served)));
    EXPECT_FALSE(fs::exists(pending_mark(served)));
    EXPECT_EQ(vesk::testing::warnings_and_errors(server.output().substr(from)), "");

    const auto transcript = commands_on(served, cwd.path());
    if (!reference) {
      // What the commands do: the held repository is kept, the orphan goes
      // with --purge-orphans, the deleted repository's records and archive
      // go, and the check is queued.
      for (const std::string said :
           {"Found 1 orphan repo(s) on disk with no matching 30617 event.\n",
            "SKIP (non-empty, --purge-orphans not set): <stray>/stray", "  Deleted git repo: <git>/<stray>/stray.git\n",
            " archive_files_deleted=1\n", "Queued storage and authorization-integrity check for identifier 'kept'"})
        EXPECT_NE(transcript.find(said), std::string::npos) << said << "\n" << transcript;
      EXPECT_EQ(transcript.find(" -> exit 1\n"), std::string::npos) << transcript;
      EXPECT_EQ(transcript.find(" -> exit -1\n"), std::string::npos) << transcript;
      reference = transcript;
    } else {
      EXPECT_EQ(transcript, *reference);
    }
    EXPECT_FALSE(fs::exists(served.archive));
  }
}
