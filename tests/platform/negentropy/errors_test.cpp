// Malformed and unexpected messages on either side.
#include <gtest/gtest.h>

#include "platform/negentropy/client.hpp"
#include "platform/negentropy/server_session.hpp"

namespace neg = platform::negentropy;

namespace {

std::vector<neg::Item> some_items(int n) {
  std::vector<neg::Item> items;
  for (int i = 0; i < n; ++i) {
    neg::Item it{static_cast<std::uint64_t>(1000 + i), {}};
    it.id[0] = static_cast<std::uint8_t>(i);
    it.id[1] = static_cast<std::uint8_t>(i * 7);
    items.push_back(it);
  }
  return items;
}

}  // namespace

TEST(NegentropyServer, RefusesMalformedMessagesAndStaysUsable) {
  struct Case { const char* name; std::string hex; };
  const std::string fp16(32, '0');
  const Case cases[] = {
      {"empty", ""},
      {"not hex", "61zz"},
      {"odd length", "610"},
      {"version below range", "50"},
      {"truncated bound", "61"
                          "85"},
      {"prefix longer than 32", "61" "00" "21" + std::string(66, '0') + "00"},
      {"truncated prefix", "61" "00" "04" "abcd"},
      {"unknown mode", "61" "00" "00" "07"},
      {"truncated fingerprint", "61" "00" "00" "01" "0011"},
      {"id list longer than message", "61" "00" "00" "02" "05" + std::string(64, 'a')},
      {"bounds out of order", "61" "0b" "01" "ff" "01" + fp16 + "01" "01" "00" "01" + fp16},
  };
  auto server = neg::ServerSession::open(some_items(100));
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    auto r = server->answer(c.hex);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput) << c.name;
    EXPECT_TRUE(r.error().display().starts_with("invalid: ")) << c.name << ": " << r.error().display();
  }
  neg::Client client(some_items(100));
  auto ok = server->answer(client.initiate());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "61");  // equal sets: nothing left to say
}

TEST(NegentropyServer, AnswersAnotherVersionWithItsOwn) {
  auto server = neg::ServerSession::open(some_items(3));
  ASSERT_TRUE(server);
  auto r = server->answer("62" "00" "00" "02" "00");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "61");
}

TEST(NegentropyServer, RefusesMoreItemsThanTheLimit) {
  EXPECT_TRUE(neg::ServerSession::open(some_items(10), {.max_items = 10}));
  auto r = neg::ServerSession::open(some_items(11), {.max_items = 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), neg::kTooBigReason);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::Busy);
}

TEST(NegentropyClient, RefusesReplyOfAnotherVersionAsUnsupported) {
  neg::Client client(some_items(5));
  client.initiate();
  auto r = client.reconcile("62");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::Unsupported);
  EXPECT_NE(r.error().display().find("unsupported"), std::string::npos);
}

TEST(NegentropyClient, RefusesRepliesOutOfTurn) {
  neg::Client client(some_items(5));
  EXPECT_FALSE(client.reconcile("61"));  // nothing sent yet
  client.initiate();
  auto done = client.reconcile("61");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
  EXPECT_TRUE(client.done());
  EXPECT_FALSE(client.reconcile("61"));  // already finished
}

TEST(NegentropyClient, GivesUpOnAPeerThatNeverConverges) {
  // A peer that answers every message with a differing fingerprint of the
  // whole range keeps the client splitting forever.
  const std::string stubborn = "61" "00" "00" "01" + std::string(32, 'f');
  auto r = neg::reconcile(
      some_items(100), [&](neg::Step, std::string_view) -> platform::Result<std::string> { return stubborn; },
      {.max_rounds = 50});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("50 rounds"), std::string::npos);
}

TEST(NegentropyClient, PassesTransportErrorsThrough) {
  std::vector<neg::Step> steps;
  auto r = neg::reconcile(some_items(3), [&](neg::Step step, std::string_view) -> platform::Result<std::string> {
    steps.push_back(step);
    return platform::fail("blocked: this query is too big");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "blocked: this query is too big");
  EXPECT_EQ(steps, std::vector<neg::Step>{neg::Step::Open});
}
