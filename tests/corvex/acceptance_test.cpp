// The acceptance rules of both stores, as one table of scenarios run against
// each backend through Corvex. Where the two stores differ by design, a step
// names both answers.
#include <gtest/gtest.h>

#include "store_support/backends.hpp"

namespace {

using namespace store_test;
using corvex::RejectedReason;
namespace pn = platform::nostr;

using Expect = std::optional<RejectedReason>;  // none: Success
constexpr Expect OK = std::nullopt;

struct Step {
  pn::Event event;
  Expect lmdb;
  Expect memory;
};
Step both(pn::Event e, Expect x) { return Step{std::move(e), x, x}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<pn::EventId> remaining;  // every stored event, in result order
  std::optional<std::vector<pn::EventId>> remaining_memory{};
  StoreFlags flags{};
  std::vector<pn::EventId> deleted_ids{};  // check_id answers Deleted
};

const pn::PublicKey A = key_of(0xA1);
const pn::PublicKey B = key_of(0xB2);
constexpr std::uint8_t a = 0xA1, b = 0xB2;

pn::Event deletion(std::uint8_t id, std::uint8_t author, std::uint64_t t, pn::Tags tags) {
  return make_event(id, author, t, 5, std::move(tags));
}
std::string coord(int kind, const pn::PublicKey& k, const std::string& d) {
  return std::to_string(kind) + ":" + k.hex() + ":" + d;
}
std::vector<pn::EventId> I(std::initializer_list<int> bytes) {
  std::vector<pn::EventId> out;
  for (int x : bytes) out.push_back(id_of(static_cast<std::uint8_t>(x)));
  return out;
}

std::vector<Scenario> scenarios() {
  const std::string d182(182, 'x');
  std::vector<Scenario> s;
  s.push_back({"ephemeral kinds are never stored", {both(make_event(1, a, 10, 20000), RejectedReason::Ephemeral)}, {}});
  s.push_back({"the same event twice",
               {both(make_event(1, a, 10, 1), OK), both(make_event(1, a, 10, 1), RejectedReason::Duplicate)},
               I({1})});
  s.push_back({"replaceable, same time: the lower id wins",
               {both(make_event(0x20, a, 100, 0), OK), both(make_event(0x10, a, 100, 0), OK),
                both(make_event(0x30, a, 100, 0), RejectedReason::Replaced)},
               I({0x10})});
  s.push_back({"replaceable: older refused, newer removes every version",
               {both(make_event(0x20, a, 200, 10002), OK), both(make_event(0x21, a, 100, 10002), RejectedReason::Replaced),
                both(make_event(0x22, a, 300, 10002), OK), both(make_event(0x23, b, 50, 10002), OK)},
               I({0x22, 0x23})});
  s.push_back({"kind 41 is replaceable, kind 40 is not",
               {both(make_event(1, a, 10, 40), OK), both(make_event(2, a, 20, 40), OK), both(make_event(3, a, 10, 41), OK),
                both(make_event(4, a, 20, 41), OK)},
               I({2, 4, 1})});
  s.push_back({"addressable without d: kept apart in LMDB, refused in memory",
               {Step{make_event(1, a, 10, 30617), OK, RejectedReason::Other},
                Step{make_event(2, a, 20, 30617), OK, RejectedReason::Other}},
               I({2, 1}),
               std::vector<pn::EventId>{}});
  s.push_back({"addressable: same d replaces, other kind coexists",
               {both(make_event(1, a, 10, 30617, {{"d", "r"}}), OK), both(make_event(2, a, 20, 30617, {{"d", "r"}}), OK),
                both(make_event(3, a, 15, 30617, {{"d", "r"}}), RejectedReason::Replaced),
                both(make_event(4, a, 5, 30618, {{"d", "r"}}), OK), both(make_event(5, a, 5, 30617, {{"d", "s"}}), OK)},
               I({2, 4, 5})});
  s.push_back({"identifiers sharing their first 182 bytes are different coordinates",
               {both(make_event(1, a, 20, 30617, {{"d", d182 + "one"}}), OK),
                both(make_event(2, a, 10, 30617, {{"d", d182 + "two"}}), OK),
                both(make_event(3, a, 30, 30617, {{"d", d182 + "one"}}), OK)},
               I({3, 2})});
  s.push_back({"deleting another author's event is invalid and changes nothing",
               {both(make_event(1, b, 10, 1), OK), both(deletion(2, a, 20, {{"e", id_of(1).hex()}}), RejectedReason::InvalidDelete)},
               I({1})});
  s.push_back({"deleting an event not yet stored does not block it",
               {both(deletion(2, a, 20, {{"e", id_of(1).hex()}}), OK), both(make_event(1, a, 10, 1), OK)},
               I({2, 1})});
  s.push_back({"a valid e tag before a foreign a tag: invalid, yet the target is gone",
               {both(make_event(1, a, 10, 1), OK),
                both(deletion(2, a, 20, {{"e", id_of(1).hex()}, {"a", coord(30617, B, "x")}}), RejectedReason::InvalidDelete),
                both(make_event(1, a, 10, 1), RejectedReason::Deleted)},
               {},
               std::nullopt,
               {},
               I({1})});
  s.push_back({"a coordinate deleted at T refuses versions up to T",
               {both(make_event(1, a, 100, 30617, {{"d", "x"}}), OK),
                both(deletion(2, a, 150, {{"a", coord(30617, A, "x")}}), OK),
                both(make_event(3, a, 150, 30617, {{"d", "x"}}), RejectedReason::Deleted),
                both(make_event(4, a, 140, 30617, {{"d", "x"}}), RejectedReason::Deleted),
                both(make_event(5, a, 160, 30617, {{"d", "x"}}), OK)},
               I({5, 2})});
  s.push_back({"a deleted replaceable coordinate does not cover a kind-0 event with its own d",
               {both(deletion(2, a, 150, {{"a", coord(0, A, "")}}), OK), both(make_event(3, a, 150, 0), RejectedReason::Deleted),
                both(make_event(4, a, 100, 0, {{"d", "own"}}), OK)},
               I({2, 4})});
  s.push_back({"the later of two deletion times stays recorded",
               {both(deletion(2, a, 200, {{"a", coord(30617, A, "x")}}), OK),
                both(deletion(3, a, 100, {{"a", coord(30617, A, "x")}}), OK),
                both(make_event(4, a, 150, 30617, {{"d", "x"}}), RejectedReason::Deleted)},
               I({2, 3})});
  s.push_back({"an a tag of a regular kind: recorded only in LMDB, deletes own events in memory",
               {both(make_event(1, a, 10, 1), OK), both(deletion(2, a, 20, {{"a", coord(1, A, "")}}), OK),
                both(make_event(3, a, 5, 1), OK)},
               I({2, 1, 3}),
               I({2, 3})});
  s.push_back({"an e target newer than the request: deleted in LMDB, kept in memory",
               {both(make_event(1, a, 30, 1), OK), both(deletion(2, a, 20, {{"e", id_of(1).hex()}}), OK)},
               I({2}),
               I({1, 2})});
  s.push_back({"a request to vanish removes the author and gift wraps to them",
               {both(make_event(1, a, 10, 1), OK), both(make_event(3, b, 10, 1059, {{"p", A.hex()}}), OK),
                both(make_event(4, b, 11, 1), OK),
                both(make_event(5, a, 20, 62, {{"relay", "ALL_RELAYS"}}), OK),
                both(make_event(6, a, 30, 1), RejectedReason::Vanished)},
               I({5, 4})});
  s.push_back({"a request to vanish from other relays is an ordinary event",
               {both(make_event(1, a, 10, 1), OK), both(make_event(5, a, 20, 62, {{"relay", "wss://elsewhere.example"}}), OK),
                both(make_event(6, a, 30, 1), OK)},
               I({6, 5, 1})});
  s.push_back({"with deletion processing off a kind-5 event is stored and deletes nothing",
               {both(make_event(1, a, 10, 1), OK), both(deletion(2, a, 20, {{"e", id_of(1).hex()}}), OK)},
               I({2, 1}),
               std::nullopt,
               StoreFlags{false, false, std::nullopt}});
  s.push_back({"an expired event: stored by LMDB, refused in memory",
               {Step{make_event(1, a, 10, 1, {{"expiration", "100"}}), OK, RejectedReason::Expired}},
               I({1}),
               std::vector<pn::EventId>{}});
  return s;
}

class Acceptance : public ::testing::TestWithParam<Backend> {
 protected:
  Runner rt_{4};
};

TEST_P(Acceptance, RulesTable) {
  const Backend backend = GetParam();
  for (const auto& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    TempDir dir;
    auto db = open_store(rt_, backend, dir, sc.flags);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& step = sc.steps[i];
      auto status = rt_.run(db->save_event(step.event));
      ASSERT_TRUE(status) << status.error().display();
      Expect want = backend == Backend::Lmdb ? step.lmdb : step.memory;
      EXPECT_EQ(status->rejected_reason(), want) << "step " << i << ": got " << status->debug();
    }
    auto stored = rt_.run(db->query(pn::Filter()));
    ASSERT_TRUE(stored);
    const auto& want = (backend == Backend::Memory && sc.remaining_memory) ? *sc.remaining_memory : sc.remaining;
    EXPECT_EQ(ids(*stored), want);
    for (const auto& id : sc.deleted_ids) {
      auto st = rt_.run(db->check_id(id));
      ASSERT_TRUE(st);
      EXPECT_EQ(*st, corvex::DatabaseEventStatus::Deleted);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Acceptance, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         [](const auto& info) { return info.param == Backend::Lmdb ? "Lmdb" : "Memory"; });

}  // namespace
