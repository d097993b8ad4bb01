// A git that copies objects between repositories while the server runs,
// killed in the middle of its pack (what the OOM killer does): the
// promotion of a contributor's early pull-request push into its family, and
// the copy of a pull request into another announced repository that it
// names. What that git started ends with it, what it wrote into the
// family's objects goes while the server keeps running, and the next
// pull request is promoted and copied as before.
//
// The pack is held on its way by an upload-pack hook in the server's git
// configuration (its HOME): while a gate file names the road, the hook lets
// the first 64 KiB through and then waits for its upload-pack to end.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_gits.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::eventually;
using vesk::testing::git;
using vesk::testing::git_temporaries;
using vesk::testing::joined;
using vesk::testing::listed;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

pn::Event sign(const pn::Keys& keys, pn::Kind kind, pn::Tags tags) {
  auto event = pn::EventBuilder(kind, "").tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// Which road a pack is for, from the command line of the fetch that asked
// for it (an ancestor of the hook: upload-pack runs under that fetch).
constexpr const char* kHook = R"sh(
road=
p=$PPID
while [ -z "$road" ] && [ "$p" -gt 1 ]; do
  case "$(tr '\0' ' ' < /proc/$p/cmdline)" in
    *" fetch --end-of-options "*) road=copy ;;
    *" fetch --no-tags --no-write-fetch-head "*) road=promotion ;;
  esac
  p=$(sed 's/.*) . \([0-9]*\) .*/\1/' /proc/$p/stat)
done
if [ -e "$GATE" ] && [ "$(cat "$GATE")" = "$road" ]; then
  upload_pack=$PPID
  "$@" | { head -c 65536; while kill -0 "$upload_pack" 2>/dev/null; do sleep 0.1; done; }
else
  exec "$@"
fi
)sh";

// One server whose owner announces "repo" and "other" (the same first
// commit pushed to both), and a contributor with a work tree.
struct Scene {
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  fs::path work, gate;

  Scene() {
    gate = server.dir() / "gate";
    const fs::path hook = server.dir() / "hold-pack.sh";
    std::ofstream(hook) << "#!/bin/sh\nGATE='" << gate.string() << "'" << kHook;
    fs::permissions(hook, fs::perms::owner_all);
    std::ofstream(server.dir() / ".gitconfig") << "[uploadpack]\n\tpackObjectsHook = " << hook.string() << "\n";
    ServerOptions options;
    options.env = {{"VESK_QUORL06_ENABLE", "true"}};
    EXPECT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    const std::string base = commit(work, "base");
    Client client(server.port());
    const std::string npub = pn::encode_npub(owner.public_key());
    for (const std::string name : {"repo", "other"}) {
      auto announced = client.publish(sign(owner, 30617,
                                           {{"d", name},
                                            {"clone", "https://localhost/" + npub + "/" + name + ".git"},
                                            {"relays", "wss://localhost"}}));
      EXPECT_TRUE(announced.first) << announced.second << "\n" << server.output();
      auto stated = client.publish(
          sign(owner, 30618, {{"d", name}, {"refs/heads/main", base}, {"HEAD", "ref: refs/heads/main"}}));
      EXPECT_TRUE(stated.first) << stated.second << "\n" << server.output();
      auto pushed = git(work, {"push", owner_url(name), "main"});
      EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    }
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string owner_url(const std::string& name) const {
    return base_url() + "/" + pn::encode_npub(owner.public_key()) + "/" + name + ".git";
  }
  std::string prs_url() const { return base_url() + "/prs/" + pn::encode_npub(contributor.public_key()) + "/repo.git"; }
  fs::path git_root() const { return server.dir() / "git"; }
  fs::path family(const std::string& name) const { return git_root() / ".quorl" / "families" / "sha1" / (name + ".git"); }

  // A pull request for `tip` that names both announced repositories.
  pn::Event pull_request(const std::string& tip) const {
    const std::string coordinate = "30617:" + owner.public_key().hex() + ":";
    return sign(contributor, 1618,
                {{"a", coordinate + "repo"},
                 {"a", coordinate + "other"},
                 {"c", tip},
                 {"clone", "https://localhost/prs/" + pn::encode_npub(contributor.public_key()) + "/repo.git"}});
  }

  // A commit of a pack git indexes as it comes, pushed to the contributor
  // repository ahead of its pull request.
  std::pair<std::string, pn::Event> push_early() {
    const std::string tip = vesk::testing::commit_many_objects(work, 1 << 20);
    auto pr = pull_request(tip);
    auto pushed = git(work, {"push", "--porcelain", prs_url(), "HEAD:refs/nostr/" + pr.id.hex()});
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    return {tip, pr};
  }

  std::string ref_in(const std::string& name, const pn::Event& pr) {
    auto r = git(work, {"ls-remote", owner_url(name), "refs/nostr/" + pr.id.hex()});
    return r.out.substr(0, r.out.find('\t'));
  }

  std::vector<std::string> gits_below() { return vesk::testing::gits_below(server); }
};

}  // namespace

TEST(KilledCopy, ACopyGitKilledMidPackLeavesNothingInTheFamilyAndTheNextPullRequestIsCopied) {
  const struct {
    const char* what;
    const char* road;     // what the hook holds
    const char* victim;   // in the killed git's command line
    const char* written;  // the family it writes into
  } cases[] = {
      {"the promotion of a staged push", "promotion", "uploadpack.allowAnySHA1InWant=true fetch", "repo"},
      {"the copy into another announced repository", "copy", " fetch --end-of-options ", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const auto [tip, pr] = s.push_early();
    std::ofstream(s.gate) << c.road;
    auto published = std::async(std::launch::async, [&, pr = pr] {
      Client client(s.server.port(), "/", 120);
      return client.publish(pr);
    });
    const fs::path family = s.family(c.written);
    ASSERT_TRUE(eventually([&] { return vesk::testing::writing_a_pack(family); }, std::chrono::seconds(60)))
        << joined(s.gits_below()) << s.server.output();
    pid_t victim = -1;
    for (const auto& p : s.gits_below())
      if (p.find(c.victim) != std::string::npos) victim = std::stoi(p);
    ASSERT_GT(victim, 0) << joined(s.gits_below());
    ASSERT_EQ(::kill(victim, SIGKILL), 0);

    // What it started ends with it, and what it wrote goes, the server
    // running on.
    (void)published.get();
    EXPECT_TRUE(eventually([&] { return s.gits_below().empty(); })) << joined(s.gits_below());
    EXPECT_TRUE(eventually([&] { return git_temporaries(s.git_root()).empty(); }))
        << listed(git_temporaries(s.git_root())) << s.server.output();
    EXPECT_TRUE(s.server.child().wait_for_output("Removed what a failed git left in an object directory"))
        << s.server.output();
    fs::remove(s.gate);

    // The next pull request lands in the family and in both repositories.
    const auto [next_tip, next] = s.push_early();
    Client client(s.server.port());
    auto accepted = client.publish(next);
    EXPECT_TRUE(accepted.first) << accepted.second << "\n" << s.server.output();
    EXPECT_EQ(s.ref_in("repo", next), next_tip) << s.server.output();
    EXPECT_EQ(s.ref_in("other", next), next_tip) << s.server.output();
    EXPECT_EQ(git_temporaries(s.git_root()), std::vector<fs::path>{}) << listed(git_temporaries(s.git_root()));
    EXPECT_EQ(s.server.stop(), 0) << s.server.output();
  }
}
