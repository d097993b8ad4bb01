#pragma once
// Two servers and a clone host between them, for tests of what a purgatory
// fetch leaves when its transfer is cut short. A holds "repo" and serves it
// through `host`; B hears of each new state (and of a pull request on top
// of it) only through events whose clone URL is the host's, so B holds them
// and fetches their commits from there.
//
//   HeldFetchRig rig;                 // B holds and promotes round 1
//   auto round = rig.advance(HeldFetchRig::Objects::Few);
//   rig.hold_on_b(round);             // held on B, fetched through the host
//   EXPECT_TRUE(rig.promoted(round));
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/clone_host.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_gits.hpp"
#include "support/signed_event.hpp"

namespace vesk::testing {

// The pid of `server`'s purgatory `git fetch` itself (not its remote
// helper), once it runs; -1 when none came.
inline pid_t fetch_git_of(ServerProcess& server) {
  pid_t found = -1;
  (void)eventually([&] {
    for (const auto& p : gits_below(server))
      if (p.find(" fetch --no-write-fetch-head") != std::string::npos) found = std::stoi(p);
    return found > 0;
  });
  return found;
}

class HeldFetchRig {
 public:
  // Few: a commit of one large file, fewer objects than git's unpack limit
  // (git would write them loose one by one). Many: more than the limit.
  enum class Objects { Few, Many };

  // What one round publishes: a state with main at `main` and feature at
  // `feature`, and a contributor's pull request for `feature`.
  struct Round {
    std::string main, feature;
    platform::nostr::Event state, pr;
  };

  ServerProcess a, b;
  CloneHost host;
  platform::nostr::Keys owner = platform::nostr::Keys::generate();
  platform::nostr::Keys contributor = platform::nostr::Keys::generate();
  std::string npub = platform::nostr::encode_npub(owner.public_key());
  Round accepted;  // the round B serves

  HeldFetchRig() {
    EXPECT_TRUE(a.start(loopback_fetch_options())) << a.output();
    EXPECT_TRUE(b.start(b_options())) << b.output();
    work_ = a.dir() / "work";
    init_work_tree(work_);
    (void)commit(work_, "start");
    host.forward_to(a.port());
    Client on_a(a.port());
    EXPECT_TRUE(on_a.publish(announcement()).first) << a.output();
    auto first = advance(Objects::Few);
    hold_on_b(first);
    EXPECT_TRUE(promoted(first)) << b.output();
  }

  // A new commit on main and one on feature, on A with the state naming
  // them; nothing of it reaches B yet.
  Round advance(Objects objects) {
    Round r;
    must_git(work_, {"checkout", "--quiet", "main"});
    if (objects == Objects::Few) {
      std::ofstream(work_ / "big.bin") << platform::random_alnum(1 << 20);
      must_git(work_, {"add", "big.bin"});
      must_git(work_, {"commit", "--quiet", "-m", "one large file"});
      r.main = must_git(work_, {"rev-parse", "HEAD"});
    } else {
      r.main = commit_many_objects(work_, 1 << 20);
    }
    must_git(work_, {"checkout", "--quiet", "-B", "feature"});
    std::ofstream(work_ / "pr.txt") << platform::random_alnum(4096);
    must_git(work_, {"add", "pr.txt"});
    must_git(work_, {"commit", "--quiet", "-m", "proposed"});
    r.feature = must_git(work_, {"rev-parse", "HEAD"});
    must_git(work_, {"checkout", "--quiet", "main"});
    r.state = sign(owner, 30618,
                   {{"d", "repo"},
                    {"refs/heads/main", r.main},
                    {"refs/heads/feature", r.feature},
                    {"HEAD", "ref: refs/heads/main"}},
                   next_time());
    r.pr = sign(contributor, 1618,
                {{"a", "30617:" + owner.public_key().hex() + ":repo"}, {"c", r.feature}, {"subject", "proposed"}},
                next_time());
    Client on_a(a.port());
    EXPECT_TRUE(on_a.publish(r.state).first) << a.output();
    // feature starts anew from main each round.
    auto pushed = git(work_, {"push", "--quiet", url_of(a), "main", "+feature"});
    EXPECT_TRUE(pushed.ok) << pushed.err << a.output();
    return r;
  }

  // B gets the round's events (held: their commits are not there) and a
  // newer announcement, which queues their fetch at once.
  void hold_on_b(const Round& r) {
    Client on_b(b.port());
    (void)on_b.publish(announcement());
    (void)on_b.publish(r.state);
    (void)on_b.publish(r.pr);
    (void)on_b.publish(announcement());
  }

  bool serves(const platform::nostr::Event& e) {
    Client on_b(b.port());
    return !on_b.ids(R"({"ids":[")" + e.id.hex() + R"("]})").empty();
  }
  // B serves the round's state and pull request, with their refs.
  bool promoted(const Round& r, std::chrono::milliseconds within = std::chrono::seconds(90)) {
    if (!eventually([&] { return serves(r.state) && serves(r.pr); }, within, std::chrono::milliseconds(100)))
      return false;
    accepted = r;
    return true;
  }

  // A clone of B works, is whole, and has main where the accepted round put
  // it, or where `newer` puts it (a round B may be promoting meanwhile: it
  // then becomes the accepted one); B's own copy is whole too.
  void expect_whole(const std::string& why, const Round* newer = nullptr) {
    SCOPED_TRACE(why);
    const Round before = accepted;
    const auto into = b.dir() / ("clone-" + std::to_string(++clones_));
    auto cloned = git(b.dir(), {"clone", "--quiet", "--mirror", url_of(b), into.string()});
    ASSERT_TRUE(cloned.ok) << cloned.err << b.output();
    auto checked = git(into, {"fsck", "--no-dangling"});
    EXPECT_TRUE(checked.ok) << checked.err;
    const auto main = must_git(into, {"rev-parse", "refs/heads/main"});
    if (newer && main == newer->main) {
      EXPECT_TRUE(promoted(*newer)) << b.output();
    } else {
      EXPECT_EQ(main, accepted.main);
    }
    EXPECT_EQ(must_git(into, {"rev-parse", "refs/nostr/" + before.pr.id.hex()}), before.feature);
    auto own = git(b_view(), {"fsck", "--no-dangling"});
    EXPECT_TRUE(own.ok) << own.err;
  }

  // B fetches a held event's commit at once, and tries again every second.
  static ServerOptions b_options() {
    auto o = loopback_fetch_options();
    o.env["VESK_TEST_PURGATORY_FIRST_FETCH_MS"] = "200";
    o.env["VESK_TEST_PURGATORY_RETRY_MS"] = "1000";
    return o;
  }

  // Restarts B (SIGTERM first when it runs) and waits for its start-up
  // storage-integrity pass.
  bool restart_b(bool running = true) {
    if (running && b.stop() != 0) return false;
    const auto from = b.output().size();
    if (!b.start(b_options())) return false;
    return b_logs("Git storage-integrity startup pass completed", from);
  }
  // B has logged `needle` since `from` (an offset into its output).
  bool b_logs(const std::string& needle, std::size_t from,
              std::chrono::milliseconds within = std::chrono::seconds(60)) {
    return b.child().wait_until([&](const std::string& out) { return out.find(needle, from) != std::string::npos; },
                                within);
  }

  // Whether B's family has the object at all.
  bool b_has(const std::string& oid) { return git(b_family(), {"cat-file", "-e", oid}).ok; }


  std::filesystem::path b_git() const { return b.dir() / "git"; }
  std::filesystem::path b_view() const { return b_git() / npub / "repo.git"; }
  std::filesystem::path b_family() const { return b_git() / ".quorl" / "families" / "sha1" / "repo.git"; }
  std::string url_of(const ServerProcess& s) const {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/" + npub + "/repo.git";
  }
  const std::filesystem::path& work() const { return work_; }

  platform::nostr::Event announcement() {
    return sign(owner, 30617,
                {{"d", "repo"},
                 {"clone", "https://localhost/" + npub + "/repo.git", host.url("/" + npub + "/repo.git")},
                 {"relays", "wss://localhost"}},
                next_time());
  }

 private:
  using Client = RelayClient;
  platform::nostr::Timestamp next_time() { return ++clock_; }

  std::filesystem::path work_;
  platform::nostr::Timestamp clock_ = static_cast<platform::nostr::Timestamp>(std::time(nullptr)) - 900;
  int clones_ = 0;
};

}  // namespace vesk::testing
