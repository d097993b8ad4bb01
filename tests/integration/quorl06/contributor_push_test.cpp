// Pushes to contributor repositories through the running binary with stock
// git: only refs/nostr/<event id> is taken, each ref is checked against its
// pull-request event before and after git runs, an early ref holds the id
// for its own repository, and a repository left without refs goes.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

const ServerOptions kEnabled{{{"VESK_QUORL06_ENABLE", "true"}}, {}, {}};

pn::Event sign(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, std::string content = "") {
  auto event = pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// One server with an announced repository "repo", and a contributor with a
// work tree.
struct Scene {
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  fs::path work;
  std::string base_tip;

  explicit Scene(const ServerOptions& options = kEnabled) {
    EXPECT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    fs::create_directories(work);
    must_git(work, {"init", "--quiet", "--initial-branch=main", "."});
    // The owner's repository, accepted: announced, its state published and
    // its commit pushed.
    base_tip = commit(work, "base");
    Client client(server.port());
    const std::string npub = pn::encode_npub(owner.public_key());
    auto announced = client.publish(sign(owner, 30617,
                                         {{"d", "repo"},
                                          {"clone", "https://localhost/" + npub + "/repo.git"},
                                          {"relays", "wss://localhost"}}));
    EXPECT_TRUE(announced.first) << announced.second << "\n" << server.output();
    auto stated = client.publish(
        sign(owner, 30618, {{"d", "repo"}, {"refs/heads/main", base_tip}, {"HEAD", "ref: refs/heads/main"}}));
    EXPECT_TRUE(stated.first) << stated.second << "\n" << server.output();
    auto pushed = git(work, {"push", owner_url(), "main"});
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  }

  std::string owner_url() const {
    return base() + "/" + pn::encode_npub(owner.public_key()) + "/repo.git";
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string prs_url(const pn::Keys& who) const { return base() + "/prs/" + pn::encode_npub(who.public_key()) + "/repo.git"; }
  fs::path prs_path(const pn::Keys& who) const { return server.dir() / "git" / "prs" / who.public_key().hex() / "repo.git"; }

  // A pull request of `who` for `commit`, naming the contributor endpoint.
  pn::Event pull_request(const pn::Keys& who, const std::string& tip, std::string content = "pr") const {
    return sign(who, 1618,
                {{"a", "30617:" + owner.public_key().hex() + ":repo"},
                 {"c", tip},
                 {"clone", "https://localhost/prs/" + pn::encode_npub(who.public_key()) + "/repo.git"}},
                std::move(content));
  }

  vesk::testing::GitRun push(const pn::Keys& who, const std::string& refspec) {
    return git(work, {"push", "--porcelain", prs_url(who), refspec});
  }

  // The object id of `ref` in the contributor repository of `who`; empty
  // when it is not there.
  std::string ref_of(const pn::Keys& who, const std::string& ref) {
    auto r = git(work, {"ls-remote", prs_url(who), ref});
    auto out = r.out;
    return out.substr(0, out.find('\t'));
  }
};

std::string nostr_ref(const pn::Event& e) { return "refs/nostr/" + e.id.hex(); }

}  // namespace

TEST(ContributorPush, AnEarlyRefWaitsForItsEventAndHoldsTheIdForItsRepository) {
  Scene s;
  const std::string tip = commit(s.work, "early");
  const auto pr = s.pull_request(s.contributor, tip);

  auto pushed = s.push(s.contributor, "HEAD:" + nostr_ref(pr));
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << s.server.output();
  EXPECT_EQ(s.ref_of(s.contributor, nostr_ref(pr)), tip);
  EXPECT_TRUE(fs::exists(s.prs_path(s.contributor) / "HEAD"));

  // The placeholder belongs to this contributor repository: the same id
  // pushed under another submitter is refused before anything is created.
  const auto other = pn::Keys::generate();
  auto stolen = s.push(other, "HEAD:" + nostr_ref(pr));
  EXPECT_FALSE(stolen.ok);
  EXPECT_NE(stolen.err.find("QUORL-06: ref " + nostr_ref(pr) + " pre-registered under a different /prs/ scope (" +
                            s.contributor.public_key().hex() + "/repo)"),
            std::string::npos)
      << stolen.err;
  EXPECT_FALSE(fs::exists(s.prs_path(other)));

  Client client(s.server.port());
  auto published = client.publish(pr);
  EXPECT_TRUE(published.first) << published.second << "\n" << s.server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[1618]})"), std::vector<std::string>{pr.id.hex()});
  EXPECT_EQ(s.ref_of(s.contributor, nostr_ref(pr)), tip);
  auto owner_refs = git(s.work, {"ls-remote", s.owner_url()});
  std::cerr << "OWNER REFS " << owner_refs.out << "\n";
  EXPECT_EQ(s.server.stop(), 0) << s.server.output();
}
