#include "platform/negentropy/wire.hpp"

#include <gtest/gtest.h>

#include "platform/base/encoding.hpp"
#include "platform/negentropy/fingerprint.hpp"

namespace neg = platform::negentropy;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

neg::Id id_with(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
  neg::Id id{};
  for (auto [i, v] : bytes) id[i] = v;
  return id;
}

}  // namespace

TEST(NegentropyVarint, EncodesMostSignificantGroupFirstAndReadsBack) {
  struct Case { std::uint64_t value; const char* hex; };
  const Case cases[] = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8100"}, {300, "822c"},
      {16383, "ff7f"}, {16384, "818000"},
      {UINT64_MAX, "81ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    neg::append_varint(out, c.value);
    EXPECT_EQ(platform::hex_encode(out), c.hex) << c.value;
    neg::MessageReader in(as_bytes(out));
    auto back = in.varint();
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(in.done());
  }
}

TEST(NegentropyVarint, RejectsTruncatedAndOverlongNumbers) {
  for (const char* hex : {"", "80", "ffff", "82ffffffffffffffff7f", "8080808080808080808000"}) {
    auto bytes = *platform::hex_decode(hex);
    neg::MessageReader in(bytes);
    EXPECT_FALSE(in.varint()) << hex;
  }
}

TEST(NegentropyWire, BoundsAreDeltaEncodedAndInfinityIsZero) {
  neg::MessageWriter w;
  neg::Bound b1{100, 0, {}};
  neg::Bound b2{105, 2, id_with({{0, 0xab}, {1, 0xcd}})};
  w.skip(b1);
  w.fingerprint(b2, neg::Fingerprint{});
  w.id_list(neg::Bound::infinity(), {});
  std::string msg = w.take();
  // version, (101, len 0, skip), (6, len 2, ab cd, fingerprint, 16 zero bytes), (0, len 0, id list, 0 ids)
  EXPECT_EQ(platform::hex_encode(msg), "61" "65" "00" "00" "06" "02" "abcd" "01" + std::string(32, '0') + "00" "00" "02" "00");

  neg::MessageReader in(as_bytes(msg));
  ASSERT_EQ(*in.byte(), neg::kProtocolVersion);
  auto r1 = in.bound();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->timestamp, 100u);
  EXPECT_EQ(*in.mode(), neg::Mode::Skip);
  auto r2 = in.bound();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->timestamp, 105u);
  EXPECT_EQ(r2->prefix_len, 2);
  EXPECT_EQ(r2->prefix, b2.prefix);
}

TEST(NegentropyWire, RejectsLongPrefixesAndUnknownModes) {
  auto long_prefix = *platform::hex_decode("0121" + std::string(66, '0'));
  neg::MessageReader a(long_prefix);
  EXPECT_FALSE(a.bound());
  auto bad_mode = *platform::hex_decode("03");
  neg::MessageReader b(bad_mode);
  EXPECT_FALSE(b.mode());
}

TEST(NegentropyBound, BetweenIsShortestSeparator) {
  neg::Item a{10, id_with({{0, 1}, {1, 2}, {2, 3}})};
  neg::Item b{10, id_with({{0, 1}, {1, 2}, {2, 9}})};
  neg::Item c{11, id_with({{0, 0}})};
  auto ab = neg::Bound::between(a, b);
  EXPECT_EQ(ab.timestamp, 10u);
  EXPECT_EQ(ab.prefix_len, 3);
  EXPECT_TRUE(neg::below(a, ab));
  EXPECT_FALSE(neg::below(b, ab));
  auto bc = neg::Bound::between(b, c);
  EXPECT_EQ(bc.timestamp, 11u);
  EXPECT_EQ(bc.prefix_len, 0);
  EXPECT_TRUE(neg::below(b, bc));
  EXPECT_FALSE(neg::below(c, bc));
  // Ids equal up to the last byte need the full 32-byte prefix.
  neg::Item d{10, id_with({{31, 1}})};
  neg::Item e{10, id_with({{31, 2}})};
  auto de = neg::Bound::between(d, e);
  EXPECT_EQ(de.prefix_len, 32);
  EXPECT_TRUE(neg::below(d, de));
  EXPECT_FALSE(neg::below(e, de));
}

TEST(NegentropyFingerprint, SumsLittleEndianModuloTwoTo256ThenHashesWithCount) {
  auto fp_hex = [](std::vector<neg::Item> items) { return platform::hex_encode(neg::fingerprint(items)); };
  EXPECT_EQ(fp_hex({}), "7f9c9e31ac8256ca2f258583df262dbc");
  // 1 + 2 read little-endian is 3 in the first byte.
  EXPECT_EQ(fp_hex({{1, id_with({{0, 1}})}, {2, id_with({{0, 2}})}}), "055ec405febfad804c1c5638d7369361");
  // 2^256 - 1 plus 1 carries through every limb and wraps to zero.
  neg::Id all_ones;
  all_ones.fill(0xff);
  EXPECT_EQ(fp_hex({{1, all_ones}, {2, id_with({{0, 1}})}}), "58cc2f44d3a27866874701fbad573da9");
  // The count is a varint: 300 zero ids hash zero sum plus 82 2c.
  EXPECT_EQ(fp_hex(std::vector<neg::Item>(300)), "b53f5b9f0fd92f5376a1898ad07296ff");
}
