#include <gtest/gtest.h>

#include <algorithm>

#include "platform/negentropy/client.hpp"
#include "tests/platform/relay/harness.hpp"

using namespace relay_test;
namespace ng = platform::negentropy;

namespace {

ng::Item item_of(const pn::Event& e) { return ng::Item{e.created_at, e.id.bytes}; }

std::vector<ng::Id> sorted(std::vector<ng::Id> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Our own client against the relay's NEG-OPEN/NEG-MSG: both directions of
// difference come out, and the session stays usable for other messages.
TEST(RelayNegentropy, ReconcilesAgainstTheStore) {
  pr::RelayLimits limits;
  limits.max_negentropy_items = 100;
  limits.max_negentropy_subscriptions = 1;
  Harness h(limits);
  auto keys = pn::Keys::generate();
  std::vector<pn::Event> relay_side, local_side;
  for (int i = 0; i < 40; ++i) {
    auto e = signed_event(keys, 1, "n" + std::to_string(i), {}, 1000 + i);
    if (i % 3 != 0) relay_side.push_back(e);
    if (i % 3 != 1) local_side.push_back(e);
  }
  std::vector<ng::Id> want_have, want_need;
  for (const auto& e : local_side)
    if (std::none_of(relay_side.begin(), relay_side.end(), [&](const pn::Event& r) { return r.id == e.id; }))
      want_have.push_back(e.id.bytes);
  for (const auto& e : relay_side)
    if (std::none_of(local_side.begin(), local_side.end(), [&](const pn::Event& l) { return l.id == e.id; }))
      want_need.push_back(e.id.bytes);

  h.run([&]() -> asio::awaitable<void> {
    for (const auto& e : relay_side) (void)co_await h.store->save_event(e);
    Client c = h.connect();
    std::vector<ng::Item> inventory;
    for (const auto& e : local_side) inventory.push_back(item_of(e));
    ng::Client client(inventory);
    co_await c.send("[\"NEG-OPEN\",\"n\",{\"kinds\":[1]},\"" + client.initiate() + "\"]");
    for (int round = 0; round < 20 && !client.done(); ++round) {
      auto m = co_await c.recv();
      CO_ASSERT(!m.empty() && str(m[0]) == "NEG-MSG");
      auto next = client.reconcile(str(m[2]));
      CO_ASSERT(next.has_value());
      if (*next) co_await c.send("[\"NEG-MSG\",\"n\",\"" + **next + "\"]");
    }
    EXPECT_TRUE(client.done());
    EXPECT_EQ(sorted(client.have()), sorted(want_have));
    EXPECT_EQ(sorted(client.need()), sorted(want_need));

    // One session per connection here: a second id is refused, the same
    // id may be reopened; NEG-CLOSE frees the place.
    co_await c.send("[\"NEG-OPEN\",\"other\",{},\"" + ng::Client({}).initiate() + "\"]");
    auto refused = co_await c.recv();
    EXPECT_EQ(str(refused[0]), "NEG-ERR");
    EXPECT_TRUE(str(refused[2]).starts_with("blocked: "));
    co_await c.send("[\"NEG-CLOSE\",\"n\"]");
    co_await c.send("[\"NEG-MSG\",\"n\",\"61\"]");
    auto gone = co_await c.recv();
    EXPECT_EQ(str(gone[0]), "NEG-ERR");
    co_await c.send("[\"NEG-OPEN\",\"other\",{},\"zz\"]");
    auto bad = co_await c.recv();
    EXPECT_EQ(str(bad[0]), "NEG-ERR");
    EXPECT_TRUE(str(bad[2]).starts_with("invalid: ")) << str(bad[2]);
    co_await c.close();
  });
}

TEST(RelayNegentropy, TooManyItemsIsRefused) {
  pr::RelayLimits limits;
  limits.max_negentropy_items = 2;
  Harness h(limits);
  auto keys = pn::Keys::generate();
  h.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) (void)co_await h.store->save_event(signed_event(keys, 1, std::to_string(i)));
    Client c = h.connect();
    co_await c.send("[\"NEG-OPEN\",\"n\",{},\"" + ng::Client({}).initiate() + "\"]");
    auto m = co_await c.recv();
    EXPECT_EQ(json::serialize(m), "[\"NEG-ERR\",\"n\",\"blocked: this query is too big\"]");
    co_await c.close();
  });
}
