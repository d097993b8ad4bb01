#pragma once
// What the promotion race tables build with: the pause points the roads
// wait at, the server started with them armed, and the owner's repository
// on it (announcement, states, pushes, what is served).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/pause_points.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace vesk::testing::promotion {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using Client = RelayClient;

// Just before the promotion's save of a state, of an announcement, of a
// pull request; before the re-evaluation takes the family's lease, and
// before it saves; before the save of a re-admitted refused event.
inline constexpr const char* kStateSave = "state_promotion_before_save";
inline constexpr const char* kAnnouncementSave = "announcement_promotion_before_save";
inline constexpr const char* kPrSave = "pr_promotion_before_save";
inline constexpr const char* kBeforeLease = "state_policy_before_lease";
inline constexpr const char* kReevaluationSave = "reevaluation_before_save";
inline constexpr const char* kReprocessSave = "reprocess_before_save";
// A push authorised against a held state, before git moves its refs.
inline constexpr const char* kPushAuthorized = "push_authorized";
// A state event sent with its commits already here, aligned by the write
// policy and not saved yet.
inline constexpr const char* kSentStateSave = "state_policy_before_save";
inline const std::vector<std::string> kPauses{kStateSave,        kAnnouncementSave, kPrSave,         kBeforeLease,
                                              kReevaluationSave, kReprocessSave,    kPushAuthorized, kSentStateSave};

inline pn::Timestamp now() { return static_cast<pn::Timestamp>(std::time(nullptr)); }

inline ServerOptions options_with(const PausePoints& pauses) {
  ServerOptions o;
  o.env = pauses.env(kPauses);
  o.env["VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS"] = "true";
  return o;
}

// A client's run beside the test (a push that the server holds at a
// pause): on every way out of the test, the pauses are let go first, so
// that it can end and be joined.
class Beside {
 public:
  template <class F>
  Beside(const PausePoints& pauses, F run) : pauses_(pauses), thread_(std::move(run)) {}
  ~Beside() {
    if (!thread_.joinable()) return;
    for (const auto& p : kPauses) pauses_.release(p);
    thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const PausePoints& pauses_;
  std::thread thread_;
};

// The server, the owner's work tree and what both tables build with them.
class RaceFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      auto ended = server.child().exited();
      std::cerr << "server " << (ended ? "ended with " + std::to_string(*ended) : "runs") << ", output:\n"
                << server.output() << "\n";
    }
  }

  std::string npub() const { return pn::encode_npub(owner.public_key()); }
  std::string repo_url(const ServerProcess& s) const {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/" + npub() + "/" + repo + ".git";
  }
  std::string coordinate(int kind, const pn::Keys& of) const {
    return std::to_string(kind) + ":" + of.public_key().hex() + ":" + repo;
  }

  // The owner's announcement, its clone URLs naming this server and
  // `clone_from` (a second git host) when given, listing `maintainers`.
  pn::Event announcement(pn::Timestamp at, const ServerProcess* clone_from = nullptr,
                         const std::vector<std::string>& maintainers = {}) const {
    return announcement_cloned_from(at, clone_from ? std::optional(repo_url(*clone_from)) : std::nullopt, maintainers);
  }
  pn::Event announcement_cloned_from(pn::Timestamp at, const std::optional<std::string>& second_host,
                                     const std::vector<std::string>& maintainers = {}) const {
    pn::Tag clone{"clone", "https://localhost/" + npub() + "/" + repo + ".git"};
    if (second_host) clone.push_back(*second_host);
    pn::Tags tags{{"d", repo}, clone, {"relays", "wss://localhost"}};
    if (!maintainers.empty()) {
      pn::Tag listed{"maintainers"};
      listed.insert(listed.end(), maintainers.begin(), maintainers.end());
      tags.push_back(listed);
    }
    return sign(owner, 30617, tags, at);
  }
  pn::Event state(const std::string& tip, pn::Timestamp at) const {
    return sign(owner, 30618, {{"d", repo}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, at);
  }

  static void publish(const ServerProcess& on, const pn::Event& event, const std::string& answer_prefix = "") {
    Client client(on.port());
    auto answer = client.publish(event);
    ASSERT_TRUE(answer.first) << answer.second << "\n" << on.output();
    if (!answer_prefix.empty()) {
      EXPECT_EQ(answer.second.rfind(answer_prefix, 0), 0u) << answer.second;
    }
  }
  static bool served(const ServerProcess& on, const pn::Event& event) {
    Client client(on.port());
    return !client.ids(R"({"ids":[")" + event.id.hex() + R"("]})").empty();
  }
  // None of `events` is served for a while (1.5 s of queries, one after
  // another on one connection): what a request covers, from its answer on,
  // while the road it raced goes on.
  static void expect_not_served_for_a_while(const ServerProcess& on, const std::vector<pn::Event>& events) {
    if (events.empty()) return;
    std::string filter = R"({"ids":[)";
    for (std::size_t i = 0; i < events.size(); ++i) filter += (i ? ",\"" : "\"") + events[i].id.hex() + "\"";
    filter += "]}";
    Client watcher(on.port());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      const auto found = watcher.ids(filter);
      ASSERT_TRUE(found.empty()) << found.front() << " served after the answer\n" << on.output();
    }
  }
  vesk::testing::GitRun push(const ServerProcess& to, const std::string& what = "main") {
    return git(work, {"push", repo_url(to), what});
  }

  // The server started with every pause let go, and the owner's work tree
  // at its base commit.
  void start_with_work_tree() {
    for (const auto& p : kPauses) pauses.release(p);
    options = options_with(pauses);
    ASSERT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    base = commit(work, "base");
  }

  // The announcement served with `first` (at the base commit) as its state.
  void serve_repository() {
    owners = announcement(now() - 20);
    publish(server, owners, "purgatory: ");
    first_state = state(base, now() - 15);
    publish(server, first_state, "purgatory: ");
    auto pushed = push(server, base + ":refs/heads/main");
    ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    ASSERT_TRUE(eventually([&] { return served(server, first_state); })) << server.output();
  }

  // The refs the server's view of the repository serves at `tip`
  // (none when the repository is not served at all).
  std::vector<std::string> refs_at(const ServerProcess& on, const std::string& tip) {
    auto listed = git(work, {"ls-remote", repo_url(on)});
    std::vector<std::string> refs;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(tip + "\t", 0) == 0 && line.find("\tHEAD") == std::string::npos) refs.push_back(line.substr(41));
    return refs;
  }

  std::string repo = "raced";
  PausePoints pauses;
  ServerOptions options;
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  // The owner's announcement.
  pn::Event owners;
  fs::path work;
  std::string base;
  pn::Event first_state;
};


}  // namespace vesk::testing::promotion
