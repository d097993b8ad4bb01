#include <gtest/gtest.h>

#include <thread>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"

namespace pn = platform::nostr;

namespace {

std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(platform::hex_decode_into(hex, out));
  return out;
}

// BIP-340 test vectors 0 and 1.
TEST(Keys, Bip340Vectors) {
  auto k0 = pn::Keys::parse("0000000000000000000000000000000000000000000000000000000000000003");
  ASSERT_TRUE(k0.has_value());
  EXPECT_EQ(k0->public_key().hex(), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  auto sig0 = pn::Signature::from_hex(
      "E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA8215"
      "25F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0");
  ASSERT_TRUE(sig0.has_value());
  EXPECT_TRUE(pn::verify_schnorr(k0->public_key(), bytes32(std::string(64, '0')), *sig0));

  auto k1 = pn::Keys::parse("B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF");
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(k1->public_key().hex(), "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  auto msg1 = bytes32("243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89");
  auto sig1 = pn::Signature::from_hex(
      "6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE3341"
      "8906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A");
  ASSERT_TRUE(sig1.has_value());
  EXPECT_TRUE(pn::verify_schnorr(k1->public_key(), msg1, *sig1));
  msg1[0] ^= 1;
  EXPECT_FALSE(pn::verify_schnorr(k1->public_key(), msg1, *sig1));

  // Our own signatures (random auxiliary data) verify too.
  auto own = k1->sign(msg1);
  EXPECT_TRUE(pn::verify_schnorr(k1->public_key(), msg1, own));
}

TEST(Keys, ParseAcceptsHexAndNsecAndRefusesTheRest) {
  auto k = pn::Keys::generate();
  auto nsec = pn::encode_nsec(k.secret_key());
  auto from_nsec = pn::Keys::parse(nsec);
  ASSERT_TRUE(from_nsec.has_value());
  EXPECT_EQ(from_nsec->public_key(), k.public_key());
  auto from_hex = pn::Keys::parse(k.secret_key().to_secret_hex());
  ASSERT_TRUE(from_hex.has_value());
  EXPECT_EQ(from_hex->public_key(), k.public_key());

  const std::string bad[] = {
      "",
      std::string(63, '1'),
      std::string(65, '1'),
      std::string(64, 'g'),
      std::string(64, '0'),  // zero is not a secret key
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",  // the group order
      pn::encode_npub(k.public_key()),
      nsec.substr(0, nsec.size() - 1) + (nsec.back() == 'q' ? 'p' : 'q'),
  };
  for (const auto& t : bad) {
    auto r = pn::Keys::parse(t);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) { EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput) << t; }
  }
}

TEST(Keys, SignAndVerifyFromManyThreads) {
  auto k = pn::Keys::generate();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::array<std::uint8_t, 32> m{};
        m[0] = static_cast<std::uint8_t>(t);
        m[1] = static_cast<std::uint8_t>(i);
        if (pn::verify_schnorr(k.public_key(), m, k.sign(m))) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(FixedBytes, HexOrderingAndHash) {
  auto a = *pn::EventId::from_hex(std::string(62, '0') + "01");
  auto b = *pn::EventId::from_hex("ff" + std::string(62, '0'));
  EXPECT_LT(a, b);
  EXPECT_EQ(a.hex(), std::string(62, '0') + "01");
  EXPECT_EQ(*pn::EventId::from_hex(std::string(62, '0') + "01"), a);
  EXPECT_NE(std::hash<pn::EventId>{}(a), std::hash<pn::EventId>{}(b));
  EXPECT_FALSE(pn::EventId::from_hex("abc").has_value());
  EXPECT_FALSE(pn::EventId::from_hex(std::string(64, 'x')).has_value());
}

}  // namespace

namespace {

// Verification keeps parsed keys per thread in a small table; keys that
// share a slot must never be confused with each other.
TEST(Keys, VerifyNeverConfusesKeysOfOneCacheSlot) {
  std::vector<pn::Keys> keys;
  while (keys.size() < 2) {
    auto k = pn::Keys::generate();
    auto slot = [](const pn::PublicKey& p) { return (p.bytes[0] ^ (p.bytes[31] << 1)) % 256; };
    if (keys.empty() || slot(k.public_key()) == slot(keys[0].public_key())) keys.push_back(k);
  }
  std::array<std::uint8_t, 32> m{};
  auto sa = keys[0].sign(m);
  auto sb = keys[1].sign(m);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(pn::verify_schnorr(keys[0].public_key(), m, sa));
    EXPECT_FALSE(pn::verify_schnorr(keys[1].public_key(), m, sa));
    EXPECT_TRUE(pn::verify_schnorr(keys[1].public_key(), m, sb));
    EXPECT_FALSE(pn::verify_schnorr(keys[0].public_key(), m, sb));
    // A key that is not on the curve, then the good one again.
    EXPECT_FALSE(pn::verify_schnorr(*pn::PublicKey::from_hex(std::string(64, 'f')), m, sa));
  }
}

}  // namespace
