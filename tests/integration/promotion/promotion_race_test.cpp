// Every road that saves an event it held or judged earlier, through the
// running binary, held at its pause point just before that save while the
// event's author deletes it (NIP-09, by id or by coordinate) or asks to
// vanish (NIP-62): the request is answered, the road goes on, and the end
// is one of the two serial orders. The event is not served, no branch or
// tag stays at what only it named, no refs/nostr/<id> of it stays, and the
// purgatory snapshot does not name it; the same after a restart.
//
// The roads: the promotion after a push (a held state; a fresh repository
// whose announcement is deleted, before its save and before its state's;
// a held pull request, deleted itself or losing its repository's
// announcement), the promotion after the purgatory fetch from a second
// server, the re-evaluation of a held state that a maintainer's new
// announcement starts while a push is being promoted, and the re-admission
// of a maintainer's refused announcement once a push promoted the owner's.
//
// A second table: a request about the stored state, or about no state,
// while the push promotes a newer held one it does not cover, ends as both
// serial orders do, with that newer state served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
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

namespace fs = std::filesystem;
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

// Just before the promotion's save of a state, of an announcement, of a
// pull request; before the re-evaluation takes the family's lease, and
// before it saves; before the save of a re-admitted refused event.
constexpr const char* kStateSave = "state_promotion_before_save";
constexpr const char* kAnnouncementSave = "announcement_promotion_before_save";
constexpr const char* kPrSave = "pr_promotion_before_save";
constexpr const char* kBeforeLease = "state_policy_before_lease";
constexpr const char* kReevaluationSave = "reevaluation_before_save";
constexpr const char* kReprocessSave = "reprocess_before_save";
// A push authorised against a held state, before git moves its refs.
constexpr const char* kPushAuthorized = "push_authorized";
const std::vector<std::string> kPauses{kStateSave,        kAnnouncementSave, kPrSave,        kBeforeLease,
                                       kReevaluationSave, kReprocessSave,    kPushAuthorized};

enum class Road { Push, Fetch, Reevaluation, Reprocess };
// What the request takes: a held state (the repository has a stored one
// before it), a fresh repository (announcement and first state held), a
// held pull request, the announcement a held pull request names, a
// maintainer's announcement.
enum class Deleted { State, FreshRepository, PullRequest, PullRequestsRepository, MaintainersAnnouncement };
enum class Request { ById, ByCoordinate, Vanish };

struct Row {
  const char* name;
  Road road;
  Deleted deleted;
  Request request;
  const char* pause;
  // The request reads what the held road promotes (a stored event of the
  // identifier, not all its held states), so it waits for that promotion.
  bool waits = false;
};

const Row kRows[] = {
    {"PushStateById", Road::Push, Deleted::State, Request::ById, kStateSave},
    {"PushStateByCoordinate", Road::Push, Deleted::State, Request::ByCoordinate, kStateSave},
    {"PushStateByVanish", Road::Push, Deleted::State, Request::Vanish, kStateSave},
    {"PushStateByIdBeforeItsRefUpdate", Road::Push, Deleted::State, Request::ById, kPushAuthorized},
    {"PushFreshAnnouncementBeforeItsSave", Road::Push, Deleted::FreshRepository, Request::ByCoordinate,
     kAnnouncementSave},
    {"PushFreshAnnouncementBeforeItsStatesSave", Road::Push, Deleted::FreshRepository, Request::ByCoordinate,
     kStateSave},
    {"PushPullRequestById", Road::Push, Deleted::PullRequest, Request::ById, kPrSave},
    {"PushPullRequestsAnnouncementByCoordinate", Road::Push, Deleted::PullRequestsRepository, Request::ByCoordinate,
     kPrSave},
    {"PushPullRequestsAnnouncementByVanish", Road::Push, Deleted::PullRequestsRepository, Request::Vanish, kPrSave},
    {"FetchStateById", Road::Fetch, Deleted::FreshRepository, Request::ById, kStateSave},
    {"FetchStateByCoordinate", Road::Fetch, Deleted::FreshRepository, Request::ByCoordinate, kStateSave},
    {"FetchStateByVanish", Road::Fetch, Deleted::FreshRepository, Request::Vanish, kStateSave},
    {"FetchAnnouncementByCoordinate", Road::Fetch, Deleted::FreshRepository, Request::ByCoordinate,
     kAnnouncementSave},
    {"ReevaluatedStateBeforeItsLease", Road::Reevaluation, Deleted::State, Request::ById, kBeforeLease},
    // The push's pass saved the state before the re-evaluation reached its
    // save: the request is about a stored state.
    {"ReevaluatedStateBeforeItsSave", Road::Reevaluation, Deleted::State, Request::ById, kReevaluationSave, true},
    // The maintainer's announcement is stored before its re-processing
    // saves it again.
    {"ReprocessedMaintainersAnnouncementById", Road::Reprocess, Deleted::MaintainersAnnouncement, Request::ById,
     kReprocessSave, true},
    {"ReprocessedMaintainersAnnouncementByCoordinate", Road::Reprocess, Deleted::MaintainersAnnouncement,
     Request::ByCoordinate, kReprocessSave},
    {"ReprocessedMaintainersAnnouncementByVanish", Road::Reprocess, Deleted::MaintainersAnnouncement, Request::Vanish,
     kReprocessSave},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

pn::Timestamp now() { return static_cast<pn::Timestamp>(std::time(nullptr)); }

ServerOptions options_with(const PausePoints& pauses) {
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

  // The owner's announcement, its clone URLs naming `clone_from` (this
  // server when none), listing `maintainers`.
  pn::Event announcement(pn::Timestamp at, const ServerProcess* clone_from = nullptr,
                         const std::vector<std::string>& maintainers = {}) const {
    pn::Tag clone{"clone", "https://localhost/" + npub() + "/" + repo + ".git"};
    if (clone_from) clone.push_back(repo_url(*clone_from));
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
    if (!answer_prefix.empty()) EXPECT_EQ(answer.second.rfind(answer_prefix, 0), 0u) << answer.second;
  }
  static bool served(const ServerProcess& on, const pn::Event& event) {
    Client client(on.port());
    return !client.ids(R"({"ids":[")" + event.id.hex() + R"("]})").empty();
  }
  vesk::testing::GitRun push(const ServerProcess& to, const std::string& what = "main") {
    return git(work, {"push", repo_url(to), what});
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

class PromotionRace : public RaceFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    for (const auto& p : kPauses) pauses.release(p);
    options = options_with(pauses);
    if (GetParam().road == Road::Reprocess) ASSERT_NO_FATAL_FAILURE(serve_maintainers_announcement_on_peer());
    ASSERT_TRUE(server.start(options)) << server.output();
    if (GetParam().road == Road::Reprocess)
      ASSERT_TRUE(server.child().wait_for_output("Event rejected by write policy event_id=\"" + theirs.id.hex()))
          << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    base = commit(work, "base");
  }

  // `peer` holds the owner's announcement, which names the maintainer, and
  // so stores the maintainer's, which lists another service. This server
  // syncs from `peer`, refuses the maintainer's announcement (it holds no
  // announcement of the owner yet) and keeps it in its hot cache; its
  // purgatory task, which would admit it again as soon as the owner's
  // announcement is held here, does not tick during the test.
  void serve_maintainers_announcement_on_peer() {
    ServerOptions plain;
    plain.env = {{"VESK_TEST", "1"}, {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"}};
    ASSERT_TRUE(peer.start(plain)) << peer.output();
    owners = announcement(now() - 20, nullptr, {maintainer.public_key().hex()});
    publish(peer, owners, "purgatory: ");
    const std::string npub_of_theirs = pn::encode_npub(maintainer.public_key());
    theirs = sign(maintainer, 30617,
                  {{"d", repo}, {"clone", "http://127.0.0.1:9/" + npub_of_theirs + "/" + repo + ".git"}});
    publish(peer, theirs);
    options.env["VESK_SYNC_BOOTSTRAP_RELAY_URL"] = "ws://127.0.0.1:" + std::to_string(peer.port());
    // The refusal of a synced event is logged at debug.
    options.env["VESK_LOG_LEVEL"] = "info,vesk_quorl::sync=debug";
    options.env["VESK_TEST_PURGATORY_ANNOUNCEMENT_SYNC_MS"] = "600000";
  }

  pn::Event request_for(const pn::Event& target, const pn::Keys& author) const {
    switch (GetParam().request) {
      case Request::ById:
        return sign(author, 5, {{"e", target.id.hex()}, {"k", std::to_string(target.kind)}});
      case Request::ByCoordinate:
        return sign(author, 5, {{"a", coordinate(target.kind, author)}, {"k", std::to_string(target.kind)}});
      case Request::Vanish:
        return sign(author, 62, {{"relay", "ALL_RELAYS"}});
    }
    return {};
  }

  // Sent while `pause` holds the road, answered ok before the road goes
  // on; while a push is held before git runs, answered once the push's
  // refs are written (the request waits for the push's repository lock).
  // A request that waits for the promotion is answered once the road has
  // gone on.
  void delete_while_held(ServerProcess& on, const pn::Event& request, const char* pause) {
    ASSERT_TRUE(pauses.wait_reached(pause)) << on.output();
    const std::string waiting = "Deletion waits for a promotion under way";
    const auto waited_before = on.child().count(waiting);
    Client requester(on.port());
    requester.send("[\"EVENT\"," + request.to_json() + "]");
    if (pause == std::string(kPushAuthorized)) pauses.release(pause);
    if (GetParam().waits) {
      auto waits = [&](const std::string& out) {
        std::size_t n = 0;
        for (auto at = out.find(waiting); at != std::string::npos; at = out.find(waiting, at + 1)) ++n;
        return n > waited_before;
      };
      EXPECT_TRUE(on.child().wait_until(waits)) << on.output();
      pauses.release(pause);
    }
    const auto answer = requester.recv();
    ASSERT_EQ(answer.size(), 4u) << on.output();
    EXPECT_TRUE(answer[2].as_bool()) << answer[3].as_string() << "\n" << on.output();
    pauses.release(pause);
  }

  // The end every row reaches: `gone` not served, nothing at `tip`, no
  // refs/nostr/<id> of them; then, with the server stopped, not in the
  // purgatory snapshot; then all of it again after a restart.
  void expect_gone(ServerProcess& on, const ServerOptions& with, const std::vector<pn::Event>& gone,
                   const std::string& tip) {
    auto settled = [&] {
      for (const auto& e : gone)
        if (served(on, e)) return false;
      if (!refs_at(on, tip).empty()) return false;
      auto listed = git(work, {"ls-remote", repo_url(on), "refs/nostr/*"}).out;
      for (const auto& e : gone)
        if (listed.find(e.id.hex()) != std::string::npos) return false;
      return true;
    };
    EXPECT_TRUE(eventually(settled, std::chrono::seconds(30)))
        << "refs at the tip: " << refs_at(on, tip).size() << "\n" << on.output();
    ASSERT_EQ(on.stop(), 0) << on.output();
    std::ifstream snapshot(on.dir() / "git" / "purgatory-state.json");
    const std::string held((std::istreambuf_iterator<char>(snapshot)), std::istreambuf_iterator<char>());
    for (const auto& e : gone) EXPECT_EQ(held.find(e.id.hex()), std::string::npos) << held;
    ASSERT_TRUE(on.start(with)) << on.output();
    EXPECT_TRUE(settled()) << on.output();
    EXPECT_EQ(on.stop(), 0) << on.output();
  }

  ServerProcess peer;
  pn::Keys maintainer = pn::Keys::generate();
  // The maintainer's announcement.
  pn::Event theirs;
};

TEST_P(PromotionRace, ARequestWhileTheEventIsSavedEndsAsOneOfTheTwoOrders) {
  const Row& row = GetParam();
  const std::string tip = commit(work, "raced tip");

  if (row.road == Road::Fetch) {
    // A second server has the repository; this one hears of it, holds it,
    // and fetches the objects from the other's clone URL.
    ServerProcess source;
    ServerOptions plain;
    plain.env = {{"VESK_TEST", "1"}, {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"}};
    ASSERT_TRUE(source.start(plain)) << source.output();
    const auto first = announcement(now() - 20, &source);
    const auto held = state(tip, now() - 15);
    publish(source, first);
    publish(source, held);
    ASSERT_TRUE(push(source).ok) << source.output();
    ASSERT_TRUE(eventually([&] { return served(source, held); })) << source.output();

    pauses.reset(row.pause);
    publish(server, first, "purgatory: ");
    publish(server, held, "purgatory: ");
    // A newer announcement while a state is held has the fetch start now.
    const auto second = announcement(now() - 10, &source);
    publish(server, second, "purgatory: ");
    const pn::Event& target = row.pause == std::string(kAnnouncementSave) ? second : held;
    ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(target, owner), row.pause));
    // The fetch's promotion saves what it held and takes it out again.
    EXPECT_TRUE(server.child().wait_for_output("taken out again by a deletion request")) << server.output();
    std::vector<pn::Event> gone{held};
    if (target.kind == 30617) gone = {first, second, held};
    expect_gone(server, options, gone, tip);
    EXPECT_EQ(source.stop(), 0) << source.output();
    return;
  }

  if (row.road == Road::Reevaluation) {
    // The owner's fresh repository names a maintainer; its announcement
    // and state are held, and a push brings the state's objects. While the
    // push's promotion is held before the announcement's save, the
    // maintainer announces too: the re-evaluation of the held state that
    // this starts is held at the row's pause.
    publish(server, announcement(now() - 20, nullptr, {maintainer.public_key().hex()}), "purgatory: ");
    const auto held = state(tip, now() - 15);
    publish(server, held, "purgatory: ");
    pauses.reset(kAnnouncementSave);
    pauses.reset(row.pause);
    // The push's own pass would save the held state as soon as it has the
    // announcement saved: it waits before that save until the re-evaluation
    // has applied the state, so that the re-evaluation is the road raced.
    const bool own_save = row.pause == std::string(kReevaluationSave);
    if (own_save) pauses.reset(kStateSave);
    vesk::testing::GitRun pushed;
    Beside pusher(pauses, [&] { pushed = push(server); });
    ASSERT_TRUE(pauses.wait_reached(kAnnouncementSave)) << server.output();
    theirs = sign(maintainer, 30617,
                  {{"d", repo},
                   {"clone", "https://localhost/" + pn::encode_npub(maintainer.public_key()) + "/" + repo + ".git"},
                   {"maintainers", owner.public_key().hex()}});
    Beside announcer(pauses, [&] { publish(server, theirs); });
    if (own_save) {
      // The re-evaluation promotes what it applied through a pass of its
      // own, which waits at the same points as the push's: both go on.
      ASSERT_TRUE(server.child().wait_for_output("Accepted maintainer announcement")) << server.output();
      pauses.release(kAnnouncementSave);
      ASSERT_TRUE(server.child().wait_for_output("Processed state event with git data already available"))
          << server.output();
      pauses.release(kStateSave);
    }
    ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(held, owner), row.pause));
    announcer.join();
    pauses.release(kAnnouncementSave);
    pusher.join();
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    expect_gone(server, options, {held}, tip);
    return;
  }

  if (row.road == Road::Reprocess) {
    // The push promotes the owner's held announcement, and with it the
    // maintainer's refused one is admitted again and held before its save.
    publish(server, owners, "purgatory: ");
    const auto held = state(tip, now() - 15);
    publish(server, held, "purgatory: ");
    pauses.reset(row.pause);
    vesk::testing::GitRun pushed;
    Beside pusher(pauses, [&] { pushed = push(server); });
    ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(theirs, maintainer), row.pause));
    pusher.join();
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    // The re-processing saved it and took it out again.
    EXPECT_TRUE(server.child().wait_for_output("Re-processed event taken out again by a deletion request"))
        << server.output();
    // The owner's repository stays as the push left it.
    EXPECT_TRUE(eventually([&] { return served(server, held); })) << server.output();
    expect_gone(server, options, {theirs}, "none");
    EXPECT_EQ(peer.stop(), 0) << peer.output();
    return;
  }

  // The push road.
  std::vector<pn::Event> gone;
  pn::Event target;
  if (row.deleted == Deleted::FreshRepository) {
    const auto first = announcement(now() - 20);
    const auto held = state(tip, now() - 15);
    publish(server, first, "purgatory: ");
    publish(server, held, "purgatory: ");
    target = first;
    gone = {first, held};
  } else {
    ASSERT_NO_FATAL_FAILURE(serve_repository());
    const auto held = state(tip, now() - 10);
    publish(server, held, "purgatory: ");
    target = held;
    gone = {held};
  }
  pn::Keys author = owner;
  if (row.deleted == Deleted::PullRequest || row.deleted == Deleted::PullRequestsRepository) {
    // A contributor's pull request waiting for its commit, which the
    // owner's push of the held state brings.
    const auto contributor = pn::Keys::generate();
    const auto pr = sign(contributor, 1618, {{"a", coordinate(30617, owner)}, {"c", tip}});
    publish(server, pr, "purgatory: ");
    if (row.deleted == Deleted::PullRequest) {
      author = contributor;
      target = pr;
      gone = {pr};
    } else {
      // The owner deletes the repository: everything of it goes.
      target = owners;
      gone = {owners, first_state, gone.front(), pr};
    }
  }
  pauses.reset(row.pause);
  vesk::testing::GitRun pushed;
  Beside pusher(pauses, [&] { pushed = push(server); });
  ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(target, author), row.pause));
  pusher.join();
  EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  if (row.deleted == Deleted::PullRequestsRepository) {
    // The promotion saved it after the cascade had looked, and took it out.
    EXPECT_TRUE(server.child().wait_for_output("saved after the announcements of its repository were deleted"))
        << server.output();
  }
  if (row.deleted == Deleted::PullRequest) {
    // The state the push brought stays; only the pull request goes.
    expect_gone(server, options, gone, "none");
    return;
  }
  expect_gone(server, options, gone, tip);
}

INSTANTIATE_TEST_SUITE_P(Roads, PromotionRace, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The owner's request about the stored state S1, or about no state, while
// the push promotes the held newer state S2, which the request does not
// cover: the request waits for the promotion, and both serial orders end
// alike, with S2 served, `main` at its tip and the announcement served.
// At the pause point the request is held until the promotion has saved;
// without one, it comes at a random moment of the push.
enum class Asked { StoredStateById, CoordinateBetweenTheStates, CoordinateOlderThanBoth };

struct SerialRow {
  const char* name;
  Asked asked;
  bool paused;  // at the state's save; otherwise at random moments, a few times
};

const SerialRow kSerialRows[] = {
    {"StoredStateByIdAtTheSave", Asked::StoredStateById, true},
    {"CoordinateBetweenTheStatesAtTheSave", Asked::CoordinateBetweenTheStates, true},
    {"CoordinateOlderThanBothAtTheSave", Asked::CoordinateOlderThanBoth, true},
    {"StoredStateByIdAtRandomMomentsOfThePush", Asked::StoredStateById, false},
};

void PrintTo(const SerialRow& row, std::ostream* os) { *os << row.name; }

class SerialWithPromotion : public RaceFixture, public ::testing::WithParamInterface<SerialRow> {
 protected:
  // One repository: its identifier, announcement, stored S1 and held S2.
  struct Repository {
    std::string identifier;
    pn::Event announcement, first, second;
  };

  void SetUp() override {
    for (const auto& p : kPauses) pauses.release(p);
    options = options_with(pauses);
    ASSERT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    base = commit(work, "base");
    tip = commit(work, "pushed tip");
  }

  // `repo` served at S1 (the base commit), with S2 (the tip) held.
  Repository serve_with_held_newer_state() {
    Repository r;
    r.identifier = repo;
    serve_repository();
    r.announcement = owners;
    r.first = first_state;
    r.second = state(tip, now() - 10);
    publish(server, r.second, "purgatory: ");
    return r;
  }

  pn::Event request_about(const Repository& r) const {
    switch (GetParam().asked) {
      case Asked::StoredStateById:
        return sign(owner, 5, {{"e", r.first.id.hex()}, {"k", "30618"}});
      case Asked::CoordinateBetweenTheStates:
        return sign(owner, 5, {{"a", coordinate(30618, owner)}, {"k", "30618"}},
                    r.first.created_at + (r.second.created_at - r.first.created_at) / 2);
      case Asked::CoordinateOlderThanBoth:
        return sign(owner, 5, {{"a", coordinate(30618, owner)}, {"k", "30618"}}, r.first.created_at - 3);
    }
    return {};
  }

  // The end of both orders: S2 and the announcement served, S1 not, and
  // `main` at S2's tip.
  bool serial_end(const Repository& r) {
    repo = r.identifier;
    const auto at_tip = refs_at(server, tip);
    return served(server, r.announcement) && served(server, r.second) && !served(server, r.first) &&
           std::find(at_tip.begin(), at_tip.end(), "refs/heads/main") != at_tip.end();
  }

  // Sends the request, answered ok; `while_sent` runs between the send and
  // the answer.
  template <class F>
  void ask(const pn::Event& request, F while_sent) {
    Client requester(server.port());
    requester.send("[\"EVENT\"," + request.to_json() + "]");
    while_sent();
    const auto answer = requester.recv();
    ASSERT_EQ(answer.size(), 4u) << server.output();
    EXPECT_TRUE(answer[2].as_bool()) << answer[3].as_string() << "\n" << server.output();
  }

  std::string tip;
};

TEST_P(SerialWithPromotion, ARequestNotCoveringThePromotedStateEndsAsBothOrders) {
  const SerialRow& row = GetParam();
  std::vector<Repository> repositories;
  if (row.paused) {
    repositories.push_back(serve_with_held_newer_state());
    pauses.reset(kStateSave);
    vesk::testing::GitRun pushed;
    Beside pusher(pauses, [&] { pushed = push(server); });
    ASSERT_TRUE(pauses.wait_reached(kStateSave)) << server.output();
    // Aligned, not saved: the request waits for the save before it reads.
    ASSERT_NO_FATAL_FAILURE(ask(request_about(repositories.back()), [&] {
      EXPECT_TRUE(server.child().wait_for_output("Deletion waits for a promotion under way")) << server.output();
      pauses.release(kStateSave);
    }));
    pusher.join();
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  } else {
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 8; ++i) {
      repo = "raced-" + std::to_string(i);
      repositories.push_back(serve_with_held_newer_state());
      vesk::testing::GitRun pushed;
      std::thread pusher([&] { pushed = push(server); });
      const int delay_ms = std::uniform_int_distribution<int>(0, 400)(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_NO_FATAL_FAILURE(ask(request_about(repositories.back()), [] {}));
      pusher.join();
      // A request that came first moved the repository to purgatory, and
      // a push negotiated against what it served before may then fail for
      // want of objects: the owner pushes again, which is the serial order.
      if (!pushed.ok) pushed = push(server);
      EXPECT_TRUE(pushed.ok) << "after " << delay_ms << " ms: " << pushed.err << "\n" << server.output();
    }
  }
  for (const auto& r : repositories)
    EXPECT_TRUE(eventually([&] { return serial_end(r); }, std::chrono::seconds(30)))
        << r.identifier << "\n" << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  ASSERT_TRUE(server.start(options)) << server.output();
  for (const auto& r : repositories) EXPECT_TRUE(serial_end(r)) << r.identifier << " after a restart\n" << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Requests, SerialWithPromotion, ::testing::ValuesIn(kSerialRows),
                         [](const ::testing::TestParamInfo<SerialRow>& info) { return std::string(info.param.name); });

}  // namespace
