#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/filter.hpp"

namespace pn = platform::nostr;

namespace {

pn::Event event(pn::Kind kind, pn::Timestamp t, pn::Tags tags = {}, std::string content = "") {
  pn::Event e;
  e.kind = kind;
  e.created_at = t;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.pubkey.bytes[0] = 7;
  e.id = e.compute_id();
  return e;
}

pn::Filter parse(std::string_view text) {
  auto f = pn::Filter::from_json(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error().display());
  return f ? *f : pn::Filter{};
}

TEST(Filter, CompactTextIsDeterministicAndRoundTrips) {
  auto a = parse(R"({"limit":5,"#t":["b","a","b"],"kinds":[3,1,1],"#A":["x"],"search":"q\"",)"
                 R"("until":9,"since":2,"authors":[")" + std::string(64, 'B') + R"("],"ids":[]})");
  const std::string expected = R"({"ids":[],"authors":[")" + std::string(64, 'b') +
                               R"("],"kinds":[1,3],"#A":["x"],"#t":["a","b"],"since":2,"until":9,"limit":5,"search":"q\""})";
  EXPECT_EQ(a.to_json(), expected);
  EXPECT_EQ(parse(a.to_json()), a);
  EXPECT_EQ(pn::Filter{}.to_json(), "{}");
  EXPECT_TRUE(pn::Filter{}.is_empty());
  EXPECT_FALSE(parse(R"({"limit":0})").is_empty());
  // Absent and empty lists are different filters with different texts.
  EXPECT_NE(parse(R"({"kinds":[]})"), parse("{}"));
  EXPECT_EQ(parse(R"({"#e":[]})").to_json(), R"({"#e":[]})");
}

TEST(Filter, SizeIsTheCompactTextsLength) {
  pn::Filter all = parse(R"({"ids":[")" + std::string(64, 'a') + R"(",")" + std::string(64, 'c') +
                         R"("],"authors":[")" + std::string(64, 'b') + R"("],"kinds":[0,9,10,65535],)"
                         R"("#e":["x"],"#t":["","q\"\\\n\u0001\u007f\u00e9"],"since":0,"until":10,)"
                         R"("limit":18446744073709551615,"search":"\t"})");
  const std::vector<std::string> texts = {
      "{}",
      R"({"ids":[]})",
      R"({"kinds":[]})",
      R"({"#e":[]})",
      R"({"limit":0})",
      R"({"kinds":[1],"since":99,"search":""})",
      all.to_json(),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto f = parse(text);
    EXPECT_EQ(f.json_size(), f.to_json().size());
  }
}

TEST(Filter, RejectsBadInput) {
  const char* bad[] = {
      "[]",
      "{",
      R"({"ids":["abc"]})",
      R"({"ids":"x"})",
      R"({"authors":[1]})",
      R"({"kinds":[65536]})",
      R"({"kinds":[-1]})",
      R"({"kinds":[1.5]})",
      R"({"since":-1})",
      R"({"until":"5"})",
      R"({"limit":1e3})",
      R"({"limit":18446744073709551616})",
      R"({"search":5})",
      R"({"#tt":["a"]})",
      R"({"#1":["a"]})",
      R"({"#":["a"]})",
      R"({"#e":"a"})",
      R"({"#e":[1]})",
  };
  for (const char* t : bad) {
    auto r = pn::Filter::from_json(t);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) { EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput); }
  }
  // Unknown members are ignored.
  EXPECT_TRUE(pn::Filter::from_json(R"({"foo":1,"kinds":[1]})").has_value());
}

TEST(Filter, MatchesScalarConditions) {
  auto e = event(1, 100);
  struct Case {
    std::string filter;
    bool match;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"ids":[]})", true},  // empty list sets no condition
      {R"({"ids":[")" + e.id.hex() + R"("]})", true},
      {R"({"ids":[")" + std::string(64, '0') + R"("]})", false},
      {R"({"authors":[")" + e.pubkey.hex() + R"("]})", true},
      {R"({"authors":[")" + std::string(64, '1') + R"("]})", false},
      {R"({"kinds":[0,1]})", true},
      {R"({"kinds":[2]})", false},
      {R"({"since":100,"until":100})", true},
      {R"({"since":101})", false},
      {R"({"until":99})", false},
      {R"({"kinds":[1],"since":200})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.filter).match(e), c.match) << c.filter;
}

TEST(Filter, TagConditionsAreCaseSensitiveLettersOnTheSecondElement) {
  auto f = parse(R"({"#t":["a"]})");
  EXPECT_TRUE(f.match(event(1, 1, {{"t", "a"}})));
  EXPECT_TRUE(f.match(event(1, 1, {{"x"}, {"t", "b"}, {"t", "a", "extra"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"T", "a"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"tt", "a"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"t"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"t", "b", "a"}})));
  EXPECT_FALSE(f.match(event(1, 1)));

  EXPECT_FALSE(parse(R"({"#t":[]})").match(event(1, 1, {{"t", "a"}})));

  auto both = parse(R"({"#e":["1","2"],"#p":["3"]})");
  EXPECT_TRUE(both.match(event(1, 1, {{"e", "2"}, {"p", "3"}})));
  EXPECT_FALSE(both.match(event(1, 1, {{"e", "2"}})));
  EXPECT_FALSE(both.match(event(1, 1, {{"p", "3"}})));
}

TEST(Filter, SearchFoldsAsciiInContentAndNamedTags) {
  auto f = parse(R"({"search":"HeLLo W"})");
  EXPECT_TRUE(f.match(event(1, 1, {}, "say hello world")));
  EXPECT_TRUE(f.match(event(1, 1, {}, "HELLO W")));
  EXPECT_FALSE(f.match(event(1, 1, {}, "hello")));
  EXPECT_FALSE(f.match(event(1, 1, {}, "hellow")));
  EXPECT_TRUE(f.match(event(1, 1, {{"title", "oh hello wide"}})));
  EXPECT_TRUE(f.match(event(1, 1, {{"description", "hello w"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"Title", "hello w"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"title"}})));
  EXPECT_FALSE(f.match(event(1, 1, {{"summary", "hello w"}})));

  EXPECT_FALSE(parse(R"({"search":""})").match(event(1, 1, {}, "")));
  // Non-ASCII letters compare byte for byte: É does not match é.
  EXPECT_FALSE(parse("{\"search\":\"\xc3\x89\"}").match(event(1, 1, {}, "\xc3\xa9")));
  EXPECT_TRUE(parse("{\"search\":\"\xc3\xa9\"}").match(event(1, 1, {}, "caf\xc3\xa9")));
}

}  // namespace
