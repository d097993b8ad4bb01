// Our client against our server, in process, over sets that differ in
// both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "platform/negentropy/client.hpp"
#include "platform/negentropy/server_session.hpp"

namespace neg = platform::negentropy;

namespace {

struct Sets {
  std::vector<neg::Item> client, server;
  std::vector<neg::Id> client_only, server_only;
};

// `shared` items in both, plus items only one side has. Timestamps are drawn
// from a narrow window so many items share one and bounds need id prefixes.
Sets make_sets(std::size_t shared, std::size_t client_only, std::size_t server_only, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::size_t total = shared + client_only + server_only;
  std::uint64_t window = std::max<std::size_t>(total / 8, 1);
  auto item = [&] {
    neg::Item it;
    it.created_at = 1700000000 + rng() % window;
    for (std::size_t i = 0; i < 32; i += 8) {
      std::uint64_t r = rng();
      for (int b = 0; b < 8; ++b) it.id[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
    return it;
  };
  Sets s;
  for (std::size_t i = 0; i < shared; ++i) {
    auto it = item();
    s.client.push_back(it);
    s.server.push_back(it);
  }
  for (std::size_t i = 0; i < client_only; ++i) {
    auto it = item();
    s.client.push_back(it);
    s.client_only.push_back(it.id);
  }
  for (std::size_t i = 0; i < server_only; ++i) {
    auto it = item();
    s.server.push_back(it);
    s.server_only.push_back(it.id);
  }
  // Stores hand items newest first; the sessions must not rely on order.
  std::shuffle(s.client.begin(), s.client.end(), rng);
  std::shuffle(s.server.begin(), s.server.end(), rng);
  std::sort(s.client_only.begin(), s.client_only.end());
  std::sort(s.server_only.begin(), s.server_only.end());
  return s;
}

struct Outcome {
  neg::Summary summary;
  std::size_t longest_client_message = 0;
  std::size_t longest_server_message = 0;
};

Outcome run(const Sets& s, const neg::ServerLimits& limits = {}, const neg::ClientOptions& options = {}) {
  auto server = neg::ServerSession::open(s.server, limits);
  EXPECT_TRUE(server);
  Outcome r;
  auto summary = neg::reconcile(
      s.client,
      [&](neg::Step, std::string_view msg) -> platform::Result<std::string> {
        r.longest_client_message = std::max(r.longest_client_message, msg.size());
        auto answer = server->answer(msg);
        if (answer) r.longest_server_message = std::max(r.longest_server_message, answer->size());
        return answer;
      },
      options);
  EXPECT_TRUE(summary) << summary.error().display();
  if (summary) r.summary = std::move(*summary);
  std::sort(r.summary.have.begin(), r.summary.have.end());
  std::sort(r.summary.need.begin(), r.summary.need.end());
  return r;
}

// Compares id sets and, when they differ, says how, instead of printing
// thousands of raw arrays.
::testing::AssertionResult same_ids(const std::vector<neg::Id>& got, const std::vector<neg::Id>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::vector<neg::Id> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  auto r = ::testing::AssertionFailure();
  r << "got " << got.size() << " ids, want " << want.size() << "; " << extra.size() << " unexpected, "
    << missing.size() << " missing";
  if (!missing.empty()) r << " (first missing " << neg::id_hex(missing.front()) << ")";
  if (!extra.empty()) r << " (first unexpected " << neg::id_hex(extra.front()) << ")";
  return r;
}

struct Case {
  const char* name;
  std::size_t shared, client_only, server_only;
};

const Case kCases[] = {
    {"both_empty", 0, 0, 0},
    {"empty_client_one_at_server", 0, 0, 1},
    {"one_at_client_empty_server", 0, 1, 0},
    {"one_item_equal", 1, 0, 0},
    {"one_item_each_different", 0, 1, 1},
    {"thousand_equal", 1000, 0, 0},
    {"thousand_one_missing_each_way", 999, 1, 1},
    {"thousand_one_extra_at_server", 1000, 0, 1},
    {"thousand_many_each_way", 600, 200, 200},
    {"thousand_disjoint", 0, 1000, 1000},
    {"empty_client_thousand_at_server", 0, 0, 1000},
    {"hundred_thousand_equal", 100000, 0, 0},
    {"hundred_thousand_one_each_way", 99999, 1, 1},
    {"hundred_thousand_many_each_way", 80000, 10000, 10000},
    {"empty_client_hundred_thousand_at_server", 0, 0, 100000},
    {"hundred_thousand_at_client_empty_server", 0, 100000, 0},
};

class Reconcile : public ::testing::TestWithParam<Case> {};

TEST_P(Reconcile, FindsExactlyTheDifferences) {
  const Case& c = GetParam();
  Sets s = make_sets(c.shared, c.client_only, c.server_only, 7);
  Outcome r = run(s);
  EXPECT_TRUE(same_ids(r.summary.have, s.client_only));
  EXPECT_TRUE(same_ids(r.summary.need, s.server_only));
  if (c.client_only == 0 && c.server_only == 0) {
    EXPECT_EQ(r.summary.rounds, 1u);
  }
}

TEST_P(Reconcile, FindsTheSameDifferencesWithinFrameLimits) {
  // Either side may cut its messages short; the other must carry on from
  // there, and cut-short answers must not make ids count twice.
  const Case& c = GetParam();
  Sets s = make_sets(c.shared, c.client_only, c.server_only, 11);
  constexpr std::size_t kLimit = 2 * neg::kMinFrameSizeLimit;
  struct Limits { const char* name; std::size_t server, client; };
  for (Limits l : {Limits{"server", kLimit, 0}, Limits{"client", 0, kLimit}, Limits{"both", kLimit, kLimit}}) {
    SCOPED_TRACE(l.name);
    Outcome r = run(s, {.frame_size_limit = l.server}, {.frame_size_limit = l.client});
    EXPECT_TRUE(same_ids(r.summary.have, s.client_only));
    EXPECT_TRUE(same_ids(r.summary.need, s.server_only));
    if (l.server) {
      EXPECT_LE(r.longest_server_message, kLimit);
    }
    if (l.client) {
      EXPECT_LE(r.longest_client_message, kLimit);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, Reconcile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReconcileShape, IdsThatDifferOnlyInTheirLastByteAtOneTimestamp) {
  // Every bound between these needs the full 32-byte prefix.
  Sets s;
  for (int i = 0; i < 600; ++i) {
    neg::Item it{1700000000, {}};
    it.id[30] = static_cast<std::uint8_t>(i >> 8);
    it.id[31] = static_cast<std::uint8_t>(i);
    if (i % 7 == 0) {
      s.client.push_back(it);
      s.client_only.push_back(it.id);
    } else if (i % 11 == 0) {
      s.server.push_back(it);
      s.server_only.push_back(it.id);
    } else {
      s.client.push_back(it);
      s.server.push_back(it);
    }
  }
  Outcome r = run(s);
  EXPECT_TRUE(same_ids(r.summary.have, s.client_only));
  EXPECT_TRUE(same_ids(r.summary.need, s.server_only));
}

TEST(ReconcileShape, DuplicateItemsCountOnce) {
  Sets s = make_sets(200, 0, 3, 5);
  std::vector<neg::Item> doubled = s.client;
  doubled.insert(doubled.end(), s.client.begin(), s.client.end());
  s.client = doubled;
  Outcome r = run(s);
  EXPECT_TRUE(r.summary.have.empty());
  EXPECT_TRUE(same_ids(r.summary.need, s.server_only));
}

TEST(ReconcileShape, ItemsAtTheInfiniteTimestampAreLeftOut) {
  // No range can hold them, so they must not disturb the fingerprints of
  // the items that can be reconciled.
  Sets s = make_sets(300, 2, 2, 9);
  neg::Item edge{neg::kInfinity, {}};
  edge.id.fill(0x11);
  s.client.push_back(edge);
  Outcome r = run(s, {.frame_size_limit = 2 * neg::kMinFrameSizeLimit});
  EXPECT_TRUE(same_ids(r.summary.have, s.client_only));
  EXPECT_TRUE(same_ids(r.summary.need, s.server_only));
}

TEST(ReconcileShape, SessionsAnswerTheSameMessageAlike) {
  // A session holds no state between messages beyond its items, so a
  // client may restart a reconciliation on the same subscription.
  Sets s = make_sets(500, 20, 20, 3);
  auto server = neg::ServerSession::open(s.server);
  ASSERT_TRUE(server);
  neg::Client client(s.client);
  std::string first = client.initiate();
  auto a = server->answer(first);
  auto b = server->answer(first);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
