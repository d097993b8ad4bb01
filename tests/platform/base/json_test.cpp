#include "platform/base/json.hpp"

#include <gtest/gtest.h>

using namespace platform;

TEST(Json, PrettyPrintsWithTwoSpaces) {
  auto v = json::parse(R"({"version":1,"items":[{"a":"x"},[]],"empty":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::pretty(*v),
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"a\": \"x\"\n    },\n    []\n  ],\n"
            "  \"empty\": {}\n}");
}

TEST(Json, DetectsDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(json::parse_rejecting_duplicate_keys(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(json::parse_rejecting_duplicate_keys(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse_rejecting_duplicate_keys(R"({"x":[{"k":1,"k":1}]})"));
  EXPECT_FALSE(json::parse_rejecting_duplicate_keys(R"({"a":)"));
}
