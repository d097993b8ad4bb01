// No recorded deletion request is undone by a kill, through the running
// binary. Two roads by which a killed server brought back what a request
// had removed:
//   - the purgatory file: a held state or pull request written there by a
//     clean restart, deleted by its author, then SIGKILL before the next
//     checkpoint: the start restores only what the deletion gate admits, so
//     the owner's push promotes nothing deleted;
//   - the second look: a promotion that looked at the requests and is about
//     to save when the request is recorded (which then waits for that save
//     before it reads the store), SIGKILL once the save committed and before
//     the promotion looked again, the request not applied yet: the start
//     applies the requests recorded since the last start again to what is
//     stored.
// Each row ends as the request taking effect last would: the event is not
// served, no refs/nostr/<id> of it, `main` not at what only it named; the
// same after a further restart.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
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

namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::eventually;
using vesk::testing::git;
using vesk::testing::PausePoints;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

// Before the promotion's save of a state, of a pull request; once it has
// looked at the requests, before its save commits; after it committed,
// before its second look; a request recorded, before it reads the store.
constexpr const char* kStateSave = "state_promotion_before_save";
constexpr const char* kPrSave = "pr_promotion_before_save";
constexpr const char* kLooked = "promotion_looked_before_save";
constexpr const char* kAfterSave = "promotion_after_save";
constexpr const char* kRecorded = "deletion_recorded";
const std::vector<std::string> kPauses{kStateSave, kPrSave, kLooked, kAfterSave, kRecorded};

// Where the kill comes: with the deleted event only in the purgatory file,
// or between the promotion's save and its second look.
enum class Kill { BeforeCheckpoint, AfterPromotedSave };
enum class Deleted { State, PullRequest };
enum class Request { ById, ByCoordinate, Vanish };

struct Row {
  const char* name;
  Kill kill;
  Deleted deleted;
  Request request;
};

const Row kRows[] = {
    {"HeldStateFromTheFile", Kill::BeforeCheckpoint, Deleted::State, Request::ById},
    {"HeldPullRequestFromTheFile", Kill::BeforeCheckpoint, Deleted::PullRequest, Request::ById},
    {"PromotedStateById", Kill::AfterPromotedSave, Deleted::State, Request::ById},
    {"PromotedStateByCoordinate", Kill::AfterPromotedSave, Deleted::State, Request::ByCoordinate},
    {"PromotedStateByVanish", Kill::AfterPromotedSave, Deleted::State, Request::Vanish},
    {"PromotedPullRequestById", Kill::AfterPromotedSave, Deleted::PullRequest, Request::ById},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

pn::Timestamp now() { return static_cast<pn::Timestamp>(std::time(nullptr)); }

class RestartAfterKill : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    for (const auto& p : kPauses) pauses.release(p);
    options.env = pauses.env(kPauses);
    ASSERT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    base = commit(work, "base");
    tip = commit(work, "deleted tip");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "server output:\n" << server.output() << "\n";
  }

  std::string repo_url() const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + pn::encode_npub(owner.public_key()) + "/" +
           kRepo + ".git";
  }
  std::string coordinate(int kind) const { return std::to_string(kind) + ":" + owner.public_key().hex() + ":" + kRepo; }
  pn::Event state(const std::string& at_commit, pn::Timestamp at) const {
    return sign(owner, 30618, {{"d", kRepo}, {"refs/heads/main", at_commit}, {"HEAD", "ref: refs/heads/main"}}, at);
  }

  void publish(const pn::Event& event, const std::string& answer_prefix = "") {
    Client client(server.port());
    auto answer = client.publish(event);
    ASSERT_TRUE(answer.first) << answer.second;
    if (!answer_prefix.empty()) EXPECT_EQ(answer.second.rfind(answer_prefix, 0), 0u) << answer.second;
  }
  bool served(const pn::Event& event) {
    Client client(server.port());
    return !client.ids(R"({"ids":[")" + event.id.hex() + R"("]})").empty();
  }
  // The refs the repository serves, "<oid>\t<name>" a line.
  std::string refs() { return git(work, {"ls-remote", repo_url()}).out; }
  bool main_at_tip() { return refs().find(tip + "\trefs/heads/main") != std::string::npos; }
  bool names_ref_of(const pn::Event& event) { return refs().find("refs/nostr/" + event.id.hex()) != std::string::npos; }

  // The owner's repository served at `base`, a state at `tip` held for
  // its commit, and the contributor's pull request at `tip` held too.
  void hold_next_state_and_pull_request() {
    const auto announcement =
        sign(owner, 30617,
             {{"d", kRepo},
              {"clone", "https://localhost/" + pn::encode_npub(owner.public_key()) + "/" + kRepo + ".git"},
              {"relays", "wss://localhost"}},
             now() - 30);
    publish(announcement, "purgatory: ");
    const auto first = state(base, now() - 20);
    publish(first, "purgatory: ");
    auto pushed = git(work, {"push", repo_url(), base + ":refs/heads/main"});
    ASSERT_TRUE(pushed.ok) << pushed.err;
    ASSERT_TRUE(eventually([&] { return served(first); }));
    held_state = state(tip, now() - 10);
    publish(held_state, "purgatory: ");
    pr = sign(contributor, 1618, {{"a", coordinate(30617)}, {"c", tip}});
    publish(pr, "purgatory: ");
  }

  pn::Event request_for(const pn::Event& target, const pn::Keys& author) const {
    switch (GetParam().request) {
      case Request::ById: return sign(author, 5, {{"e", target.id.hex()}, {"k", std::to_string(target.kind)}});
      case Request::ByCoordinate:
        return sign(author, 5, {{"a", coordinate(target.kind)}, {"k", std::to_string(target.kind)}});
      case Request::Vanish: return sign(author, 62, {{"relay", "ALL_RELAYS"}});
    }
    return {};
  }

  void send_answered_ok(const pn::Event& request) {
    Client client(server.port());
    auto answer = client.publish(request);
    ASSERT_TRUE(answer.first) << answer.second;
  }

  void kill_server() {
    server.child().signal(SIGKILL);
    server.child().wait();
  }

  // The end of every row, checked now and again after a further restart.
  void expect_deleted(const pn::Event& gone) {
    auto settled = [&] {
      if (served(gone) || names_ref_of(gone)) return false;
      return gone.kind != 30618 || !main_at_tip();
    };
    EXPECT_TRUE(eventually(settled, std::chrono::seconds(30))) << refs();
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(options));
    EXPECT_TRUE(settled()) << refs();
    EXPECT_EQ(server.stop(), 0);
  }

  inline static const std::string kRepo = "killed";
  PausePoints pauses;
  ServerOptions options;
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  std::filesystem::path work;
  std::string base;
  std::string tip;
  pn::Event held_state;
  pn::Event pr;
};

TEST_P(RestartAfterKill, ARecordedRequestHoldsAfterTheStart) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(hold_next_state_and_pull_request());
  const bool of_state = row.deleted == Deleted::State;
  const pn::Event& target = of_state ? held_state : pr;
  const auto request = request_for(target, of_state ? owner : contributor);

  if (row.kill == Kill::BeforeCheckpoint) {
    // A clean restart writes both held events to the purgatory file and
    // brings them back from it.
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(options));
    ASSERT_NO_FATAL_FAILURE(send_answered_ok(request));
    kill_server();
    ASSERT_TRUE(server.start(options));
    EXPECT_NE(server.output().find("Held event left out of the restored purgatory: the deletion gate refuses it "
                                   "event_id=\"" +
                                   target.id.hex()),
              std::string::npos);
    // The owner's push brings the commit both named: a deleted state
    // authorises nothing, a deleted pull request is not promoted.
    auto pushed = git(work, {"push", repo_url(), "main"});
    if (!of_state) {
      EXPECT_TRUE(pushed.ok) << pushed.err;
      EXPECT_TRUE(eventually([&] { return served(held_state) && main_at_tip(); }));
    }
    expect_deleted(target);
    return;
  }

  // The promotion looked at the requests and is about to save when the
  // request is recorded; killed once that save committed, the request not
  // applied yet (it waits for the save, then is held after its record).
  const char* before_save = of_state ? kStateSave : kPrSave;
  pauses.reset(before_save);
  vesk::testing::GitRun pushed;
  std::thread pusher([&] { pushed = git(work, {"push", repo_url(), "main"}); });
  const bool reached = pauses.wait_reached(before_save);
  pauses.reset(kLooked);
  pauses.release(before_save);
  const bool looked = reached && pauses.wait_reached(kLooked);
  pauses.reset(kRecorded);
  Client requester(server.port());
  if (looked) requester.send("[\"EVENT\"," + request.to_json() + "]");
  const bool recorded = looked && pauses.wait_reached(kRecorded);
  pauses.reset(kAfterSave);
  pauses.release(kLooked);
  const bool saved = recorded && pauses.wait_reached(kAfterSave);
  kill_server();
  pusher.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(looked);
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(saved);
  pauses.release(kAfterSave);
  pauses.release(kRecorded);
  ASSERT_TRUE(server.start(options));
  EXPECT_NE(server.output().find("Removing an event saved after a request covering it was recorded event_id=\"" +
                                 target.id.hex()),
            std::string::npos);
  expect_deleted(target);
}

INSTANTIATE_TEST_SUITE_P(Roads, RestartAfterKill, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
