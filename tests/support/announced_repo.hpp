#pragma once
// An announced repository on a running server for the push tests: its
// owner's work tree with a commit of a few megabytes that the server does
// not have yet, the announcement and a state naming that commit (held
// until the commit is pushed), and what the tests ask of the server.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/raw_client.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace vesk::testing {

// An announced repository "repo" whose state names `tip`, a commit of a few
// megabytes that is not on the server yet: the state is held, and a push of
// the commit needs no key.
struct AnnouncedRepo {
  ServerProcess server;
  platform::nostr::Keys keys = platform::nostr::Keys::generate();
  std::filesystem::path work;
  std::string tip;

  explicit AnnouncedRepo(const ServerOptions& options) {
    EXPECT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    init_work_tree(work);
    std::ofstream(work / "big.txt") << platform::random_alnum(3 << 20);
    must_git(work, {"add", "big.txt"});
    tip = commit(work, "big");
    announce();
    publish_state(tip, 1);
  }

  void announce() {
    RelayClient client(server.port());
    auto announced = client.publish(sign(keys, 30617,
                                         {{"d", "repo"},
                                          {"clone", "https://localhost/" + npub() + "/repo.git"},
                                          {"relays", "wss://localhost"}}));
    EXPECT_TRUE(announced.first) << announced.second << "\n" << server.output();
  }

  std::string npub() const { return platform::nostr::encode_npub(keys.public_key()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub() + "/repo.git"; }
  std::string target() const { return "/" + npub() + "/repo.git/git-receive-pack"; }
  std::filesystem::path git_root() const { return server.dir() / "git"; }

  // A state naming `at` for main, the `nth` of the test (later ones win).
  void publish_state(const std::string& at, int nth) {
    RelayClient client(server.port());
    auto held = client.publish(sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", at}, {"HEAD", "ref: refs/heads/main"}},
                                    static_cast<platform::nostr::Timestamp>(std::time(nullptr)) - 100 + nth));
    EXPECT_TRUE(held.first) << held.second << "\n" << server.output();
  }

  // The push of `tip` as one request body: commands, then the pack.
  std::string tip_push(const std::string& capabilities = "report-status side-band-64k") const {
    return push_commands(std::string(40, '0'), tip, "refs/heads/main", capabilities) + pack_of(work, tip);
  }

  std::string served_main() {
    auto r = git(work, {"ls-remote", url(), "refs/heads/main"});
    return r.out.substr(0, r.out.find('\t'));
  }

  // How many events of `kind` by the owner the relay serves.
  std::size_t served(int kind) {
    RelayClient client(server.port());
    return client.query(R"({"kinds":[)" + std::to_string(kind) + R"(],"authors":[")" + keys.public_key().hex() + "\"]}")
        .size();
  }

  // The family's retention and negotiation roots.
  std::size_t roots() {
    const std::filesystem::path family = family_path(git_root(), "repo");
    if (family.empty()) return 0;
    auto r = git(family, {"for-each-ref", "--format=%(refname)", "refs/quorl/"});
    std::istringstream lines(r.out);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty();
    return n;
  }
};


// Options that log at debug level, with `more` in the environment.
inline ServerOptions debug_log(std::map<std::string, std::string> more = {}) {
  ServerOptions options;
  options.env = std::move(more);
  options.env["VESK_LOG_LEVEL"] = "debug";
  return options;
}

}  // namespace vesk::testing
