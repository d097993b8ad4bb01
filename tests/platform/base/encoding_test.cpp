#include "platform/base/encoding.hpp"

#include <gtest/gtest.h>

using namespace platform;

TEST(Hex, RoundTripAndRejects) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(is_lower_hex("00ab", 4));
  EXPECT_FALSE(is_lower_hex("00AB", 4));
}

TEST(Base64, StrictDecoding) {
  struct Case { const char* text; bool ok; const char* decoded; };
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zh==", false, nullptr},   // stray bits in the last character
      {"Zm9=", false, nullptr},
      {"Zg=", false, nullptr},    // length not a multiple of 4
      {"Zg", false, nullptr},
      {"Z===", false, nullptr},
      {"Zg==Zg==", false, nullptr},  // padding before the end
      {"Zm-v", false, nullptr},   // URL alphabet
      {"Zm9v\n", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok && r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
    }
  }
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
}

TEST(Error, ReportShowsChainInnermostLast) {
  Error e("inner");
  e.context("middle").context("outer");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    middle\n    inner");
  EXPECT_EQ(e.display(), "outer: middle: inner");
  EXPECT_EQ(Error("alone").report(), "Error: alone");
}
