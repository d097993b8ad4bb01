#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"

namespace pn = platform::nostr;

namespace {

TEST(Nip19, KnownVectors) {
  struct Case {
    std::string bech;
    std::string hex;
  };
  const Case npubs[] = {
      {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6",
       "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d"},
      {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg",
       "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e"},
  };
  for (const auto& c : npubs) {
    auto k = pn::decode_npub(c.bech);
    ASSERT_TRUE(k.has_value()) << c.bech;
    EXPECT_EQ(k->hex(), c.hex);
    EXPECT_EQ(pn::encode_npub(*k), c.bech);
  }
  auto s = pn::decode_nsec("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->to_secret_hex(), "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");

  auto p = pn::decode_nprofile(
      "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mhxue69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->public_key.hex(), "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
  EXPECT_EQ(p->relays, (std::vector<std::string>{"wss://r.x.com", "wss://djbas.sadkb.com"}));
}

TEST(Nip19, TlvRoundTrips) {
  auto k = pn::Keys::generate();
  pn::EventId id;
  id.bytes[5] = 9;
  pn::Nip19Event ev{id, {"wss://a.example", "ws://b.example/"}, k.public_key(), 30617};
  auto back_ev = pn::decode_nevent(*pn::encode_nevent(ev));
  ASSERT_TRUE(back_ev.has_value());
  EXPECT_EQ(*back_ev, ev);
  pn::Nip19Event bare{id, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(*pn::decode_nevent(*pn::encode_nevent(bare)), bare);

  pn::Nip19Address addr{"my-repo", k.public_key(), 30617, {"wss://r.example"}};
  auto back_addr = pn::decode_naddr(*pn::encode_naddr(addr));
  ASSERT_TRUE(back_addr.has_value());
  EXPECT_EQ(*back_addr, addr);

  auto any = pn::decode_nip19(*pn::encode_naddr(addr));
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(std::holds_alternative<pn::Nip19Address>(*any));
  // Records longer than a TLV length byte can say are refused, not cut.
  auto long_id = addr;
  long_id.identifier = std::string(256, 'x');
  EXPECT_FALSE(pn::encode_naddr(long_id).has_value());
  long_id.identifier = std::string(255, 'x');
  EXPECT_EQ(pn::decode_naddr(*pn::encode_naddr(long_id))->identifier, long_id.identifier);
  auto long_relay = ev;
  long_relay.relays = {"wss://" + std::string(250, 'r')};
  EXPECT_FALSE(pn::encode_nevent(long_relay).has_value());
  EXPECT_FALSE(pn::encode_nprofile({k.public_key(), long_relay.relays}).has_value());

  auto note = pn::decode_nip19(pn::encode_note(id));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(std::get<pn::EventId>(*note), id);
}

TEST(Nip19, DecodersReportErrors) {
  auto k = pn::Keys::generate();
  auto npub = pn::encode_npub(k.public_key());
  std::string upper = npub;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = npub;
  auto letter = mixed.find_first_not_of("0123456789", 5);
  mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
  std::string flipped = npub;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';

  // All-upper text decodes (bech32 allows it); re-encoding shows it is not canonical.
  auto up = pn::decode_npub(upper);
  ASSERT_TRUE(up.has_value());
  EXPECT_NE(pn::encode_npub(*up), upper);

  const std::string bad[] = {
      "",
      "npub",
      "npub1",
      mixed,
      flipped,
      pn::encode_note(pn::EventId{}),                              // wrong prefix
      "npub1" + std::string(10, 'b'),                              // bad checksum
      npub + "q",                                                  // bad checksum
      "npub1\x01qqqqqq",                                           // bad character
      "npub1iqqqqqq",                                              // 'i' is not in the alphabet
      std::string("npub1") + std::string(6000, 'q'),               // too long
  };
  for (const auto& t : bad) {
    auto r = pn::decode_npub(t);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) { EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput); }
  }
  EXPECT_FALSE(pn::decode_nip19("nfoo1qqqqqqqq").has_value());
  EXPECT_FALSE(pn::decode_nprofile(npub).has_value());
  // An nsec holding a zero key is refused.
  EXPECT_FALSE(pn::decode_nsec(pn::encode_note(pn::EventId{}).replace(0, 4, "nsec")).has_value());
  EXPECT_TRUE(pn::parse_public_key(npub).has_value());
  EXPECT_EQ(*pn::parse_public_key(k.public_key().hex()), k.public_key());
  EXPECT_FALSE(pn::parse_public_key("abc").has_value());
}

}  // namespace
