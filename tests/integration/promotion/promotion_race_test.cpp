// Every road that saves an event it held or judged earlier, through the
// running binary, held at its pause point just before that save while the
// event's author deletes it (NIP-09, by id or by coordinate) or asks to
// vanish (NIP-62): the request is answered (one that reads a stored event
// the road saves waits for the road), the road goes on, and the end is one
// of the two serial orders. What the request takes out (what it names, and
// what goes with a repository whose announcement it deletes) is not served
// once it is answered; at the end the event is not served, no branch or tag stays at
// what only it named, no refs/nostr/<id> of it stays, and the purgatory
// snapshot does not name it; the same after a restart.
//
// The roads: the promotion after a push (a held state; a fresh repository
// whose announcement is deleted, before its save and before its state's;
// a held pull request, deleted itself or losing its repository's
// announcement), the promotion after the purgatory fetch from a second
// server, the re-evaluation of a held state that a maintainer's new
// announcement starts while a push is being promoted, and the re-admission
// of a maintainer's refused announcement once a push promoted the owner's.
//
// The table of requests beside a promotion of a repository with a stored
// and a held state is in serial_promotion_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "integration/promotion/race_fixture.hpp"

namespace vesk::testing::promotion {
namespace {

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
  // Once it is answered, none of `gone` is served while the road goes on:
  // neither what the request covers nor what goes with a repository whose
  // announcement it deletes.
  void delete_while_held(ServerProcess& on, const pn::Event& request, const char* pause,
                         const std::vector<pn::Event>& gone) {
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
    pauses.release(pause);
    ASSERT_EQ(answer.size(), 4u) << on.output();
    EXPECT_TRUE(answer[2].as_bool()) << answer[3].as_string() << "\n" << on.output();
    ASSERT_NO_FATAL_FAILURE(expect_not_served_for_a_while(on, gone));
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
    std::vector<pn::Event> gone{held};
    if (target.kind == 30617) gone = {first, second, held};
    ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(target, owner), row.pause, gone));
    // The fetch's promotion does not save what the request took out, or
    // saves it and takes it out again.
    EXPECT_TRUE(server.child().wait_for_output("taken out again by a deletion request")) << server.output();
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
      // The row's request is about a stored state: the push's pass has
      // saved it before the request comes, however late it runs.
      ASSERT_TRUE(server.child().wait_for_output("Saved purgatory state event to database")) << server.output();
    }
    ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(held, owner), row.pause, {held}));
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
    ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(theirs, maintainer), row.pause, {theirs}));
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
  ASSERT_NO_FATAL_FAILURE(delete_while_held(server, request_for(target, author), row.pause, gone));
  pusher.join();
  EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  if (row.deleted == Deleted::PullRequestsRepository) {
    // The promotion does not save what the cascade took.
    EXPECT_TRUE(server.child().wait_for_output("Not saving an event whose repository's announcements a request"))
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

}  // namespace
}  // namespace vesk::testing::promotion
