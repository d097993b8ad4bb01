#include <gtest/gtest.h>

#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"

namespace pn = platform::nostr;

namespace {

TEST(Kinds, Classes) {
  struct Case {
    pn::Kind kind;
    bool ephemeral, replaceable, addressable;
  };
  const Case cases[] = {
      {0, false, true, false},      {1, false, false, false},    {3, false, true, false},
      {41, false, true, false},     {9999, false, false, false}, {10000, false, true, false},
      {19999, false, true, false},  {20000, true, false, false}, {29999, true, false, false},
      {30000, false, false, true},  {39999, false, false, true}, {40000, false, false, false},
      {65535, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pn::is_ephemeral(c.kind), c.ephemeral) << c.kind;
    EXPECT_EQ(pn::is_replaceable(c.kind), c.replaceable) << c.kind;
    EXPECT_EQ(pn::is_addressable(c.kind), c.addressable) << c.kind;
    EXPECT_EQ(pn::is_regular(c.kind), !c.ephemeral && !c.replaceable && !c.addressable) << c.kind;
  }
}

TEST(Tags, FirstValueAndIdentifier) {
  pn::Tags tags = {{"x"}, {"d", "one"}, {"d", "two"}};
  EXPECT_EQ(pn::first_tag_value(tags, "d"), "one");
  EXPECT_EQ(pn::first_tag_value(tags, "x"), std::nullopt);
  EXPECT_EQ(pn::first_tag_value(tags, "D"), std::nullopt);

  pn::Event e;
  e.kind = 30617;
  e.tags = tags;
  EXPECT_EQ(pn::identifier(e), "one");
  auto c = pn::coordinate(e);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->to_string(), "30617:" + e.pubkey.hex() + ":one");

  e.tags = {};
  EXPECT_EQ(pn::identifier(e), std::nullopt);
  EXPECT_EQ(pn::coordinate(e)->identifier, "");
  e.kind = 0;
  e.tags = {{"d", "k"}};
  EXPECT_EQ(pn::coordinate(e)->identifier, "k");
  e.kind = 1;
  EXPECT_FALSE(pn::coordinate(e).has_value());
}

TEST(Coordinate, ParseTable) {
  const std::string pk(64, 'a');
  struct Case {
    std::string text;
    bool ok;
    pn::Kind kind = 0;
    std::string identifier = {};
  };
  const Case cases[] = {
      {"30617:" + pk + ":repo", true, 30617, "repo"},
      {"30617:" + pk + ":a:b:c", true, 30617, "a:b:c"},
      {"30617:" + pk + ":", true, 30617, ""},
      {"10002:" + pk, true, 10002, ""},
      {"65535:" + pk + ":x", true, 65535, "x"},
      {"65536:" + pk + ":x", false},
      {"-1:" + pk + ":x", false},
      {"+1:" + pk + ":x", false},
      {":" + pk + ":x", false},
      {"1x:" + pk + ":x", false},
      {"1:" + pk.substr(1) + ":x", false},
      {"1:" + std::string(64, 'z') + ":x", false},
      {"30617", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = pn::Coordinate::parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->identifier, c.identifier);
      EXPECT_EQ(r->pubkey.hex(), pk);
    }
  }
}

TEST(Tags, EventIdAndCoordinateTagsSkipWhatDoesNotParse) {
  const std::string id(64, 'c');
  const std::string pk(64, 'd');
  pn::Tags tags = {{"e", id}, {"e", "short"}, {"E", id}, {"e"}, {"a", "1:" + pk + ":x"}, {"a", "bad"}, {"e", id, "relay"}};
  auto ids = pn::event_id_tags(tags);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].hex(), id);
  auto cs = pn::coordinate_tags(tags);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].identifier, "x");
}

}  // namespace
