// A deletion or vanish request of the owner while a promotion of the same
// repository is under way, through the running binary: the repository has
// a stored state S1 and a newer state S2 held for its commit, and the
// request ends as one of the two serial orders, also after a restart.
// Whatever the request covers is never served once it is answered: in the
// order where the request comes first it is not saved at all, in the other
// it is served only before the answer.
//
// The roads raced:
//   - the promotion after the owner's push of S2's commit;
//   - the promotion after the purgatory fetch: the announcement A1 names
//     this server and a second one, which alone has S2's commit, and a
//     newer announcement A2 (adding a maintainer) has the fetch start at
//     once; the fetch promotes A2, then S2;
//   - the same promotion at start: the server is stopped while it waits
//     before S2's save, with S2 aligned but not saved, and promotes what it
//     holds when it starts again;
//   - S2 sent by a client while its commit is already here: the write
//     policy aligns the repository before the relay saves it.
// The requests: the owner's `e` of S1, an `a` of the states dated between
// S1 and S2, older than both or newer than both, an `e` of S2, the owner's
// request to vanish, an `a` of the announcement (whose cascade takes the
// repository's states) and an `e` of its versions (which takes the
// repository). Those that read the stored states or delete a stored
// announcement by id wait for a promotion under way: the first three end
// with S2 served at `main`. The others are answered at once and take S2
// out, whether they cover it or their cascade takes it; so does the
// contributor's pull request the fetch brings the commit of.
// Each comes while the road waits before S2's save, or at random moments
// of the push, around the fetch's transfer, or of the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/promotion/race_fixture.hpp"

namespace vesk::testing::promotion {
namespace {

enum class Road { Push, Fetch, Start, Sent };
enum class Asked {
  StoredStateById,
  CoordinateBetweenTheStates,
  CoordinateOlderThanBoth,
  CoordinateNewerThanBoth,
  HeldStateById,
  Vanish,
  AnnouncementCoordinate,
  AnnouncementsById
};

struct SerialRow {
  const char* name;
  Road road;
  Asked asked;
  bool paused;  // at the state's save; otherwise at random moments, a few times
  // A contributor's pull request at S2's tip is held too: the road (or
  // the row's pause) is at its save, after S2's.
  bool pull_request = false;
};

const SerialRow kSerialRows[] = {
    {"StoredStateByIdAtTheSave", Road::Push, Asked::StoredStateById, true},
    {"CoordinateBetweenTheStatesAtTheSave", Road::Push, Asked::CoordinateBetweenTheStates, true},
    {"CoordinateOlderThanBothAtTheSave", Road::Push, Asked::CoordinateOlderThanBoth, true},
    {"StoredStateByIdAtRandomMomentsOfThePush", Road::Push, Asked::StoredStateById, false},
    {"FetchedStoredStateByIdAtTheSave", Road::Fetch, Asked::StoredStateById, true},
    {"FetchedCoordinateBetweenTheStatesAtTheSave", Road::Fetch, Asked::CoordinateBetweenTheStates, true},
    {"FetchedCoordinateOlderThanBothAtTheSave", Road::Fetch, Asked::CoordinateOlderThanBoth, true},
    {"FetchedCoordinateNewerThanBothAtTheSave", Road::Fetch, Asked::CoordinateNewerThanBoth, true},
    {"FetchedHeldStateByIdAtTheSave", Road::Fetch, Asked::HeldStateById, true},
    {"FetchedVanishAtTheSave", Road::Fetch, Asked::Vanish, true},
    {"FetchedStoredStateByIdAroundTheTransfer", Road::Fetch, Asked::StoredStateById, false},
    {"FetchedCoordinateBetweenTheStatesAroundTheTransfer", Road::Fetch, Asked::CoordinateBetweenTheStates, false},
    {"FetchedCoordinateOlderThanBothAroundTheTransfer", Road::Fetch, Asked::CoordinateOlderThanBoth, false},
    {"FetchedCoordinateNewerThanBothAroundTheTransfer", Road::Fetch, Asked::CoordinateNewerThanBoth, false},
    {"FetchedHeldStateByIdAroundTheTransfer", Road::Fetch, Asked::HeldStateById, false},
    {"FetchedVanishAroundTheTransfer", Road::Fetch, Asked::Vanish, false},
    {"StoredStateByIdDuringTheStart", Road::Start, Asked::StoredStateById, false},
    {"CoordinateBetweenTheStatesDuringTheStart", Road::Start, Asked::CoordinateBetweenTheStates, false},
    {"CoordinateOlderThanBothDuringTheStart", Road::Start, Asked::CoordinateOlderThanBoth, false},
    {"CoordinateNewerThanBothDuringTheStart", Road::Start, Asked::CoordinateNewerThanBoth, false},
    {"HeldStateByIdDuringTheStart", Road::Start, Asked::HeldStateById, false},
    {"VanishDuringTheStart", Road::Start, Asked::Vanish, false},
    {"FetchedAnnouncementCoordinateAtTheSave", Road::Fetch, Asked::AnnouncementCoordinate, true},
    {"FetchedAnnouncementsByIdAtTheSave", Road::Fetch, Asked::AnnouncementsById, true},
    {"FetchedAnnouncementCoordinateAtThePullRequestsSave", Road::Fetch, Asked::AnnouncementCoordinate, true, true},
    {"FetchedVanishAtThePullRequestsSave", Road::Fetch, Asked::Vanish, true, true},
    {"FetchedAnnouncementCoordinateAroundTheTransfer", Road::Fetch, Asked::AnnouncementCoordinate, false},
    {"FetchedVanishAroundTheTransferOfAPullRequest", Road::Fetch, Asked::Vanish, false, true},
    {"AnnouncementCoordinateDuringTheStart", Road::Start, Asked::AnnouncementCoordinate, false},
    {"SentStoredStateByIdBeforeItsSave", Road::Sent, Asked::StoredStateById, true},
    {"SentCoordinateBetweenTheStatesBeforeItsSave", Road::Sent, Asked::CoordinateBetweenTheStates, true},
    {"SentCoordinateOlderThanBothBeforeItsSave", Road::Sent, Asked::CoordinateOlderThanBoth, true},
    {"SentCoordinateNewerThanBothBeforeItsSave", Road::Sent, Asked::CoordinateNewerThanBoth, true},
    {"SentStateByIdBeforeItsSave", Road::Sent, Asked::HeldStateById, true},
    {"SentVanishBeforeItsSave", Road::Sent, Asked::Vanish, true},
    {"SentAnnouncementCoordinateBeforeItsSave", Road::Sent, Asked::AnnouncementCoordinate, true},
    {"SentAnnouncementByIdBeforeItsSave", Road::Sent, Asked::AnnouncementsById, true},
};

void PrintTo(const SerialRow& row, std::ostream* os) { *os << row.name; }

// Whether the request leaves S2 alone: then it reads what the promotion
// saves, and waits for a promotion under way.
bool leaves_the_promoted_state(Asked asked) {
  return asked == Asked::StoredStateById || asked == Asked::CoordinateBetweenTheStates ||
         asked == Asked::CoordinateOlderThanBoth;
}

// Whether the request, sent while the road waits before S2's save, waits
// for the road: it reads the stored states (which S2, not held on the road
// of a sent state, does not spare), or it deletes a stored announcement by
// id, whose earlier version it may restore.
bool waits_for_the_road(const SerialRow& row) {
  if (leaves_the_promoted_state(row.asked) || row.asked == Asked::AnnouncementsById) return true;
  return row.road == Road::Sent && row.asked == Asked::CoordinateNewerThanBoth;
}

class SerialWithPromotion : public RaceFixture, public ::testing::WithParamInterface<SerialRow> {
 protected:
  // One repository: its identifier, its newest announcement (A2 on the
  // fetch's roads, which A1 came before), the stored S1 and the newer S2.
  struct Repository {
    std::string identifier;
    pn::Keys owner = pn::Keys::generate();
    pn::Event announcement, first, second;
    pn::Event older_announcement;
    std::optional<pn::Event> pull_request;
  };
  // Works on `r` from here on: its identifier, its owner. Written only when
  // they change: a push beside the test reads them.
  void use(const Repository& r) {
    if (repo != r.identifier) repo = r.identifier;
    if (owner.public_key() != r.owner.public_key()) owner = r.owner;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_with_work_tree());
    tip = commit(work, "pushed tip");
    // A sent state's commit is here already, below another branch's tip.
    if (GetParam().road == Road::Sent) beyond = commit(work, "beyond the tip");
    if (GetParam().road != Road::Push && GetParam().road != Road::Sent) {
      ServerOptions plain;
      plain.env = {{"VESK_TEST", "1"}, {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"}};
      ASSERT_TRUE(source.start(plain)) << source.output();
    }
  }

  void TearDown() override {
    RaceFixture::TearDown();
    if (HasFailure() && GetParam().road != Road::Push && GetParam().road != Road::Sent) std::cerr << "second host's output:\n" << source.output() << "\n";
  }

  // `repo` served at S1 (the base commit), with S2 (the tip) held.
  Repository serve_with_held_newer_state() {
    Repository r;
    r.identifier = repo;
    r.owner = owner;
    serve_repository();
    r.announcement = r.older_announcement = owners;
    r.first = first_state;
    r.second = state(tip, now() - 10);
    publish(server, r.second, "purgatory: ");
    return r;
  }

  // `repo` served at S1 (`main` at the base commit, `side` at a commit
  // beyond the tip), and S2 (`main` at the tip) not sent yet.
  Repository serve_with_tip_here() {
    Repository r;
    r.identifier = repo;
    r.owner = owner;
    owners = r.announcement = r.older_announcement = announcement(now() - 20);
    publish(server, owners, "purgatory: ");
    r.first = with_side(base, now() - 15);
    publish(server, r.first, "purgatory: ");
    auto pushed = git(work, {"push", repo_url(server), base + ":refs/heads/main", beyond + ":refs/heads/side"});
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    EXPECT_TRUE(eventually([&] { return served(server, r.first); })) << server.output();
    r.second = with_side(tip, now() - 10);
    return r;
  }
  pn::Event with_side(const std::string& main, pn::Timestamp at) const {
    return sign(owner, 30618,
                {{"d", repo}, {"refs/heads/main", main}, {"refs/heads/side", beyond}, {"HEAD", "ref: refs/heads/main"}},
                at);
  }

  // `repo` served here at S1 (the base commit) by A1, whose clone URLs name
  // this server and the second host, and S2 (the tip) held here; its commit
  // is on the second host only. S2 is held here before the second host has
  // it: this server syncs from the second host (a clone URL's host counts
  // as a relay), and a copy from there would start the fetch at once.
  Repository serve_with_newer_state_elsewhere() {
    Repository r;
    r.identifier = repo;
    r.owner = owner;
    r.older_announcement = announcement(now() - 30, &source);
    r.first = state(base, now() - 25);
    r.second = state(tip, now() - 15);
    r.announcement = announcement(now() - 10, &source, {maintainer.public_key().hex()});
    publish(server, r.older_announcement, "purgatory: ");
    publish(server, r.first, "purgatory: ");
    auto here = push(server, base + ":refs/heads/main");
    EXPECT_TRUE(here.ok) << here.err << "\n" << server.output();
    EXPECT_TRUE(eventually([&] { return served(server, r.first); })) << server.output();
    publish(server, r.second, "purgatory: ");
    if (GetParam().pull_request) {
      r.pull_request = sign(contributor, 1618, {{"a", coordinate(30617, owner)}, {"c", tip}});
      publish(server, *r.pull_request, "purgatory: ");
    }
    publish(source, r.older_announcement);
    publish(source, r.second);
    auto elsewhere = push(source);
    EXPECT_TRUE(elsewhere.ok) << elsewhere.err << "\n" << source.output();
    EXPECT_TRUE(eventually([&] { return served(source, r.second); })) << source.output();
    return r;
  }

  // A2, held while S2 is, has the server fetch half a second later.
  void fetch_newer_state(const Repository& r) { publish(server, r.announcement, "purgatory: "); }

  pn::Event request_about(const Repository& r) {
    use(r);
    const auto between = r.first.created_at + (r.second.created_at - r.first.created_at) / 2;
    switch (GetParam().asked) {
      case Asked::StoredStateById:
        return sign(owner, 5, {{"e", r.first.id.hex()}, {"k", "30618"}});
      case Asked::CoordinateBetweenTheStates:
        return sign(owner, 5, {{"a", coordinate(30618, owner)}, {"k", "30618"}}, between);
      case Asked::CoordinateOlderThanBoth:
        return sign(owner, 5, {{"a", coordinate(30618, owner)}, {"k", "30618"}}, r.first.created_at - 3);
      case Asked::CoordinateNewerThanBoth:
        return sign(owner, 5, {{"a", coordinate(30618, owner)}, {"k", "30618"}}, r.second.created_at + 2);
      case Asked::HeldStateById:
        return sign(owner, 5, {{"e", r.second.id.hex()}, {"k", "30618"}});
      case Asked::Vanish:
        return sign(owner, 62, {{"relay", "ALL_RELAYS"}});
      case Asked::AnnouncementCoordinate:
        return sign(owner, 5, {{"a", coordinate(30617, owner)}, {"k", "30617"}});
      case Asked::AnnouncementsById:
        return sign(owner, 5, {{"e", r.older_announcement.id.hex()}, {"e", r.announcement.id.hex()}, {"k", "30617"}});
    }
    return {};
  }

  // What the request covers.
  std::vector<pn::Event> covered(const Repository& r) const {
    switch (GetParam().asked) {
      case Asked::StoredStateById:
      case Asked::CoordinateBetweenTheStates:
        return {r.first};
      case Asked::CoordinateOlderThanBoth:
        return {};
      case Asked::CoordinateNewerThanBoth:
        return {r.first, r.second};
      case Asked::HeldStateById:
        return {r.second};
      case Asked::Vanish:
      case Asked::AnnouncementCoordinate:
        // The pull request goes with its repository.
        if (r.pull_request) return {r.older_announcement, r.announcement, r.first, r.second, *r.pull_request};
        return {r.older_announcement, r.announcement, r.first, r.second};
      case Asked::AnnouncementsById:
        return {r.older_announcement, r.announcement};
    }
    return {};
  }

  // The end of both orders. A request that leaves S2 alone: S2 and the
  // newest announcement served, S1 not, `main` at S2's tip. One that takes
  // S2: nothing at S2's tip, S1 served at `main` when it stays. One that
  // takes the repository: nothing at S2's tip.
  bool serial_end(const Repository& r) {
    use(r);
    const auto at_tip = refs_at(server, tip);
    const auto at_base = refs_at(server, base);
    auto has_main = [](const std::vector<std::string>& refs) {
      return std::find(refs.begin(), refs.end(), "refs/heads/main") != refs.end();
    };
    const auto gone = covered(r);
    const bool none_covered =
        std::none_of(gone.begin(), gone.end(), [&](const pn::Event& e) { return served(server, e); });
    if (leaves_the_promoted_state(GetParam().asked))
      return none_covered && served(server, r.announcement) && served(server, r.second) &&
             !served(server, r.first) && has_main(at_tip);
    if (GetParam().asked == Asked::HeldStateById)
      return none_covered && served(server, r.first) && at_tip.empty() && has_main(at_base);
    return none_covered && at_tip.empty();
  }

  // Sends the request, answered ok; `while_sent` runs between the send and
  // the answer, `answered` right after it. Then what the request covers is
  // looked for while the road goes on: never served once the answer came.
  template <class F, class G>
  void ask(const Repository& r, F while_sent, G answered) {
    Client requester(server.port());
    requester.send("[\"EVENT\"," + request_about(r).to_json() + "]");
    while_sent();
    const auto answer = requester.recv();
    answered();
    ASSERT_EQ(answer.size(), 4u) << server.output();
    EXPECT_TRUE(answer[2].as_bool()) << answer[3].as_string() << "\n" << server.output();
    ASSERT_NO_FATAL_FAILURE(expect_not_served_for_a_while(server, covered(r)));
  }
  template <class F>
  void ask(const Repository& r, F while_sent) {
    ask(r, while_sent, [] {});
  }

  // At the state's save, the request reaches the road held there: one that
  // waits for the road (waits_for_the_road) waits, and the road then goes
  // on; any other is answered first, and the road goes on at once.
  void ask_at_the_save(const Repository& r, const char* pause = kStateSave) {
    ASSERT_TRUE(pauses.wait_reached(pause)) << server.output();
    const bool waits = waits_for_the_road(GetParam());
    auto go_on = [&] { pauses.release(pause); };
    ASSERT_NO_FATAL_FAILURE(ask(
        r,
        [&] {
          if (!waits) return;
          EXPECT_TRUE(server.child().wait_for_output("Deletion waits for a promotion under way")) << server.output();
          go_on();
        },
        go_on));
  }

  int random_ms(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  ServerProcess source;
  pn::Keys maintainer = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  std::string tip;
  std::string beyond;
  std::mt19937 random_{std::random_device{}()};
};

TEST_P(SerialWithPromotion, ARequestBesideThePromotionEndsAsOneOfTheTwoOrders) {
  const SerialRow& row = GetParam();
  std::vector<Repository> repositories;
  if (row.road == Road::Push && row.paused) {
    repositories.push_back(serve_with_held_newer_state());
    pauses.reset(kStateSave);
    vesk::testing::GitRun pushed;
    Beside pusher(pauses, [&] { pushed = push(server); });
    // Aligned, not saved: the request waits for the save before it reads.
    ASSERT_NO_FATAL_FAILURE(ask_at_the_save(repositories.back()));
    pusher.join();
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  } else if (row.road == Road::Push) {
    for (int i = 0; i < 8; ++i) {
      repo = "raced-" + std::to_string(i);
      repositories.push_back(serve_with_held_newer_state());
      vesk::testing::GitRun pushed;
      std::thread pusher([&] { pushed = push(server); });
      const int delay_ms = random_ms(400);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_NO_FATAL_FAILURE(ask(repositories.back(), [] {}));
      pusher.join();
      // A request that came first moved the repository to purgatory, and
      // a push negotiated against what it served before may then fail for
      // want of objects: the owner pushes again, which is the serial order.
      if (!pushed.ok) pushed = push(server);
      EXPECT_TRUE(pushed.ok) << "after " << delay_ms << " ms: " << pushed.err << "\n" << server.output();
    }
  } else if (row.road == Road::Sent) {
    repositories.push_back(serve_with_tip_here());
    pauses.reset(kSentStateSave);
    // S2 may be refused (a request took it out first): its answer is not
    // what the row looks at.
    Beside sender(pauses, [&] { Client(server.port()).publish(repositories.back().second); });
    ASSERT_NO_FATAL_FAILURE(ask_at_the_save(repositories.back(), kSentStateSave));
    sender.join();
  } else if (row.road == Road::Fetch && row.paused) {
    repositories.push_back(serve_with_newer_state_elsewhere());
    const char* pause = row.pull_request ? kPrSave : kStateSave;
    pauses.reset(pause);
    fetch_newer_state(repositories.back());
    ASSERT_NO_FATAL_FAILURE(ask_at_the_save(repositories.back(), pause));
  } else if (row.road == Road::Fetch) {
    // The fetch starts half a second after A2 at the purgatory's next tick
    // (every second) and brings the commit in a few hundred milliseconds:
    // the request comes before the fetch, during its transfer, at its end
    // or after the promotion.
    for (int i = 0; i < 4; ++i) {
      // An owner each: a request to vanish takes everything of its author.
      repo = "fetched-" + std::to_string(i);
      owner = pn::Keys::generate();
      repositories.push_back(serve_with_newer_state_elsewhere());
      fetch_newer_state(repositories.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(2000)));
      ASSERT_NO_FATAL_FAILURE(ask(repositories.back(), [] {}));
    }
  } else {
    // The fetch's promotion waits before S2's save, with S2's commit here
    // and `main` at it; the server is stopped there and started again, and
    // the request comes while the start promotes what it holds.
    repositories.push_back(serve_with_newer_state_elsewhere());
    pauses.reset(kStateSave);
    fetch_newer_state(repositories.back());
    ASSERT_TRUE(pauses.wait_reached(kStateSave)) << server.output();
    ASSERT_EQ(server.stop(), 0) << server.output();
    pauses.release(kStateSave);
    ASSERT_TRUE(server.start(options)) << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(1500)));
    ASSERT_NO_FATAL_FAILURE(ask(repositories.back(), [] {}));
  }
  for (const auto& r : repositories)
    EXPECT_TRUE(eventually([&] { return serial_end(r); }, std::chrono::seconds(30)))
        << r.identifier << "\n" << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  ASSERT_TRUE(server.start(options)) << server.output();
  for (const auto& r : repositories) EXPECT_TRUE(serial_end(r)) << r.identifier << " after a restart\n" << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
  if (row.road != Road::Push && row.road != Road::Sent) {
    EXPECT_EQ(source.stop(), 0) << source.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, SerialWithPromotion, ::testing::ValuesIn(kSerialRows),
                         [](const ::testing::TestParamInfo<SerialRow>& info) { return std::string(info.param.name); });

// A request waits for the promotion under way when it came, not for the
// pushes that come after it: while it waits, a second push to the same
// repository waits before its read lock, and lands once the request is
// answered.
class PushesBehindARequest : public RaceFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_with_work_tree()); }
};

TEST_F(PushesBehindARequest, ALaterPushWaitsForTheRequestThatWaitsForTheEarlierOne) {
  ASSERT_NO_FATAL_FAILURE(serve_repository());
  const std::string tip = commit(work, "first push");
  publish(server, state(tip, now() - 10), "purgatory: ");
  pauses.reset(kStateSave);
  vesk::testing::GitRun first;
  Beside pusher(pauses, [&] { first = push(server); });
  ASSERT_TRUE(pauses.wait_reached(kStateSave)) << server.output();

  // Held before the request comes: a repository event comes after a
  // request in line, as it may start a promotion.
  const std::string later_tip = commit(work, "second push");
  const auto later = state(later_tip, now() - 5);
  publish(server, later, "purgatory: ");

  Client requester(server.port());
  const auto request = sign(owner, 5, {{"e", first_state.id.hex()}, {"k", "30618"}});
  requester.send("[\"EVENT\"," + request.to_json() + "]");
  ASSERT_TRUE(server.child().wait_for_output("Deletion waits for a promotion under way")) << server.output();
  vesk::testing::GitRun second;
  std::thread later_pusher([&] { second = push(server); });
  EXPECT_TRUE(server.child().wait_for_output("Push waits for a deletion request of its repository"))
      << server.output();
  pauses.release(kStateSave);
  const auto answer = requester.recv();
  ASSERT_EQ(answer.size(), 4u) << server.output();
  EXPECT_TRUE(answer[2].as_bool()) << answer[3].as_string();
  later_pusher.join();
  pusher.join();
  EXPECT_TRUE(first.ok) << first.err << "\n" << server.output();
  EXPECT_TRUE(second.ok) << second.err << "\n" << server.output();
  EXPECT_TRUE(eventually([&] { return served(server, later); })) << server.output();
  // The request came between the two pushes' promotions.
  const std::string out = server.output();
  const auto processed = out.find("Processed NIP-09 deletion outcome event_id=\"" + request.id.hex());
  const auto later_saved =
      out.find("Saved purgatory state event to database identifier=\"" + repo + "\" event_id=\"" + later.id.hex());
  ASSERT_NE(processed, std::string::npos) << out;
  ASSERT_NE(later_saved, std::string::npos) << out;
  EXPECT_LT(processed, later_saved) << out;
  const auto at_tip = refs_at(server, later_tip);
  EXPECT_NE(std::find(at_tip.begin(), at_tip.end(), "refs/heads/main"), at_tip.end()) << server.output();
}

}  // namespace
}  // namespace vesk::testing::promotion
