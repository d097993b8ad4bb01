#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/nostr/keys.hpp"
#include "src/private/access.hpp"
#include "src/private/peers.hpp"

namespace vesk::private_ {
namespace {

namespace pn = platform::nostr;

pn::PublicKey key(int n) {
  std::string hex(64, '0');
  hex[62] = static_cast<char>('0' + n / 10);
  hex[63] = static_cast<char>('0' + n % 10);
  return pn::Keys::parse(hex)->public_key();
}

TEST(PrivateAccess, CreateKeepsDistinctKeysOnly) {
  auto access = PrivateAccess::create({key(1), key(2), key(1)});
  EXPECT_EQ(access.len(), 2u);
  EXPECT_TRUE(access.contains(key(1)));
  EXPECT_FALSE(access.contains(key(3)));
  EXPECT_EQ(access.change_count(), 0u);
}

TEST(PrivateAccess, ReplaceWithSameSetInAnyOrderChangesNothing) {
  auto access = PrivateAccess::create({key(1), key(2), key(3)});
  auto rx = access.subscribe();
  EXPECT_FALSE(access.replace(std::vector{key(3), key(1), key(2)}));
  EXPECT_EQ(access.change_count(), 0u);
  EXPECT_FALSE(rx.has_changed());
}

TEST(PrivateAccess, ReplaceThatDiffersAdvancesCounterOnceAndAnswersFromNewSet) {
  auto access = PrivateAccess::create({key(1), key(2)});
  auto copy = access;  // a copy shares the state
  auto rx = access.subscribe();

  EXPECT_TRUE(copy.replace(std::vector{key(1), key(3)}));  // same size, one key differs
  EXPECT_EQ(access.change_count(), 1u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(access.contains(key(2)));
  EXPECT_TRUE(access.contains(key(3)));
  rx.borrow_and_update();
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(access.replace(MemberSet{}));
  EXPECT_EQ(access.change_count(), 2u);
  EXPECT_EQ(access.len(), 0u);
  EXPECT_TRUE(rx.has_changed());
}

TEST(PrivateAccess, LateSubscriberReportsOnlyTheNextChange) {
  auto access = PrivateAccess::create({key(1)});
  ASSERT_TRUE(access.replace(std::vector{key(2)}));
  auto rx = access.subscribe();
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(access.replace(std::vector{key(3)}));
  EXPECT_TRUE(rx.has_changed());
}

TEST(PrivateAccess, WaitingReceiverWakesOnChangeAndSeesNewSet) {
  auto access = PrivateAccess::create({key(1)});
  auto rx = access.subscribe();
  boost::asio::io_context io;
  int wakes = 0;
  bool saw_new = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await rx.changed();
        ++wakes;
        saw_new = access.contains(key(2));
      },
      boost::asio::detached);
  io.poll();
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(access.replace(std::vector{key(1)}));
  io.poll();
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(access.replace(std::vector{key(2)}));
  io.run();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(saw_new);
}

TEST(Quorl08Peers, InsertRemoveContainsAreExact) {
  Quorl08Peers peers;
  EXPECT_TRUE(peers.insert("relay.example.org:443"));
  EXPECT_FALSE(peers.insert("relay.example.org:443"));
  EXPECT_TRUE(peers.contains("relay.example.org:443"));
  EXPECT_FALSE(peers.contains("Relay.example.org:443"));
  EXPECT_FALSE(peers.remove("other.example.org:443"));
  EXPECT_TRUE(peers.remove("relay.example.org:443"));
  EXPECT_FALSE(peers.contains("relay.example.org:443"));
}

TEST(Quorl08Peers, PeerKey) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"wss://relay.example.org", "relay.example.org:443"},
      {"https://relay.example.org/npub1abc/repo.git", "relay.example.org:443"},
      {"wss://Relay.Example.ORG/", "relay.example.org:443"},
      {"https://relay.example.org:8443/x.git", "relay.example.org:8443"},
      {"wss://relay.example.org:443", "relay.example.org:443"},
      {"ws://relay.example.org", "relay.example.org:80"},
      {"http://127.0.0.1:7000/r.git", "127.0.0.1:7000"},
      {"ftp://files.example.org", "files.example.org:21"},
      {"https://[::1]:8443/r.git", "[::1]:8443"},
      {"wss://[2001:DB8::1]", "[2001:db8::1]:443"},
      {"git://relay.example.org/r.git", std::nullopt},
      {"ssh://relay.example.org/r.git", std::nullopt},
      {"git://relay.example.org:9418/r.git", "relay.example.org:9418"},
      {"mailto:someone@example.org", std::nullopt},
      {"file:///tmp/r.git", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quorl08Peers::peer_key(c.url), c.key) << c.url;
  }
}

}  // namespace
}  // namespace vesk::private_
