#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "platform/base/json.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace pn = platform::nostr;

namespace {

pn::Event signed_event(std::string content, pn::Tags tags = {}, pn::Kind kind = 1) {
  static const pn::Keys keys = pn::Keys::generate();
  auto e = pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).created_at(1700000000).sign(keys);
  EXPECT_TRUE(e.has_value());
  return *e;
}

TEST(EventCanonical, EscapesExactlyTheShortFormsAndHexesOtherControls) {
  struct Case {
    std::string content;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\nb", "\"a\\nb\""},
      {"q\"q", "\"q\\\"q\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\r\t\b\f", "\"\\r\\t\\b\\f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x0b", "\"\\u0001\\u001f\\u000b\""},
      {"/ and \x7f stay", "\"/ and \x7f stay\""},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe2\x80\xa8", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe2\x80\xa8\""},
  };
  pn::PublicKey pk;
  for (const auto& c : cases) {
    auto text = pn::canonical_serialization(pk, 5, 1, {}, c.content);
    EXPECT_EQ(text, "[0,\"" + std::string(64, '0') + "\",5,1,[]," + c.written + "]") << c.written;
  }
}

TEST(EventCanonical, MatchesKnownLayout) {
  pn::Tags tags = {{"e", "abc"}, {"p"}, {}};
  auto pk = *pn::PublicKey::from_hex(std::string(64, 'a'));
  EXPECT_EQ(pn::canonical_serialization(pk, 1, 30617, tags, "x"),
            "[0,\"" + std::string(64, 'a') + "\",1,30617,[[\"e\",\"abc\"],[\"p\"],[]],\"x\"]");
}

TEST(Event, JsonRoundTripKeepsMemberOrderAndSize) {
  auto e = signed_event("hello \"world\"\n\x01 \xf0\x9f\x98\x80", {{"t", "x"}, {"d", ""}}, 30000);
  auto text = e.to_json();
  EXPECT_EQ(text.size(), e.json_size());
  EXPECT_TRUE(text.starts_with("{\"id\":\"" + e.id.hex() + "\",\"pubkey\":\"" + e.pubkey.hex() +
                               "\",\"created_at\":1700000000,\"kind\":30000,\"tags\":"));
  EXPECT_TRUE(text.ends_with(",\"sig\":\"" + e.sig.hex() + "\"}"));
  auto back = pn::Event::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(back->verify().has_value());

  // The Boost.JSON form holds the same members in the same order.
  auto v = e.to_json_value();
  EXPECT_EQ(platform::json::compact(v), text);
  auto from_value = pn::Event::from_json(v);
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, e);
}

TEST(Event, VerifyTellsIdFromSignatureFailures) {
  auto e = signed_event("content");
  ASSERT_TRUE(e.verify().has_value());

  auto changed = e;
  changed.content = "other";
  ASSERT_FALSE(changed.verify().has_value());
  EXPECT_NE(changed.verify().error().message().find("id"), std::string::npos);

  auto bad_sig = e;
  bad_sig.sig.bytes[10] ^= 1;
  ASSERT_FALSE(bad_sig.verify().has_value());
  EXPECT_NE(bad_sig.verify().error().message().find("signature"), std::string::npos);

  // A signature by another key over the right id.
  auto other = e;
  other.sig = pn::Keys::generate().sign(e.id);
  EXPECT_FALSE(other.verify_signature());

  // A public key that is not on the curve never verifies (and never crashes).
  auto off_curve = e;
  off_curve.pubkey = *pn::PublicKey::from_hex(std::string(64, 'f'));
  off_curve.id = off_curve.compute_id();
  EXPECT_FALSE(off_curve.verify().has_value());
}

TEST(Event, ReadRejectsBadInputWithClearErrors) {
  auto good = signed_event("x", {{"e", "y"}});
  auto v = good.to_json_value();
  auto with = [&](const char* key, boost::json::value val) {
    auto o = v.as_object();
    o[key] = std::move(val);
    return platform::json::compact(o);
  };
  auto without = [&](const char* key) {
    auto o = v.as_object();
    o.erase(key);
    return platform::json::compact(o);
  };
  struct Case {
    std::string text;
    std::string expect;  // part of the error message
  };
  const Case cases[] = {
      {"{", "malformed JSON"},
      {"", "malformed JSON"},
      {"[1,2]", "not a JSON object"},
      {"{\"id\":1} trailing", "malformed JSON"},
      {"\"\xff\"", "malformed JSON"},
      {without("id"), "missing field \"id\""},
      {without("sig"), "missing field \"sig\""},
      {without("tags"), "missing field \"tags\""},
      {without("content"), "missing field \"content\""},
      {with("id", std::string(63, 'a').c_str()), "\"id\" must be 64"},
      {with("id", std::string(64, 'A').c_str()), "\"id\" must be 64"},
      {with("pubkey", std::string(66, 'a').c_str()), "\"pubkey\" must be 64"},
      {with("pubkey", 5), "\"pubkey\" must be a string"},
      {with("sig", std::string(127, 'a').c_str()), "\"sig\" must be 128"},
      {with("sig", (std::string(127, 'a') + "g").c_str()), "\"sig\" must be 128"},
      {with("kind", 1.5), "\"kind\" must be an integer"},
      {with("kind", "1"), "\"kind\" must be an integer"},
      {with("kind", 65536), "\"kind\" is out of range"},
      {with("kind", -1), "\"kind\" must not be negative"},
      {with("created_at", -5), "\"created_at\" must not be negative"},
      {with("created_at", nullptr), "\"created_at\" must be an integer"},
      {with("tags", "x"), "\"tags\" must be an array"},
      {with("tags", boost::json::array{"x"}), "every tag must be an array"},
      {with("tags", boost::json::array{boost::json::array{1}}), "tag element must be a string"},
      {with("content", 3), "\"content\" must be a string"},
  };
  for (const auto& c : cases) {
    auto r = pn::Event::from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput);
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << c.text << " -> " << r.error().message();
  }

  // Numbers beyond 64 bits are refused, not wrapped or rounded.
  auto text = good.to_json();
  auto pos = text.find("1700000000");
  auto big = text;
  big.replace(pos, 10, "18446744073709551616");
  auto r = pn::Event::from_json(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("created_at"), std::string::npos);
  auto max = text;
  max.replace(pos, 10, "18446744073709551615");
  auto m = pn::Event::from_json(max);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->created_at, UINT64_MAX);
}

TEST(Event, ReadIgnoresUnknownMembersAndChecksNothingCryptographic) {
  auto e = signed_event("x");
  auto o = e.to_json_value().as_object();
  o["extra"] = 1;
  o["sig"] = std::string(128, '0');
  auto r = pn::Event::from_json(platform::json::compact(o));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->verify().has_value());
}

TEST(EventOrder, NewestFirstThenIdAscending) {
  pn::Event a, b, c;
  a.created_at = 10;
  b.created_at = 20;
  c.created_at = 10;
  a.id.bytes[0] = 2;
  c.id.bytes[0] = 1;
  std::set<pn::Event, pn::EventOrder> s{a, b, c};
  std::vector<pn::Event> v(s.begin(), s.end());
  EXPECT_EQ(v[0], b);
  EXPECT_EQ(v[1], c);
  EXPECT_EQ(v[2], a);
}

TEST(EventBuilder, UsesGivenTimeOrNowAndChecksSigner) {
  auto keys = pn::Keys::generate();
  auto before = pn::now();
  auto e = pn::EventBuilder(1, "x").sign(keys);
  ASSERT_TRUE(e.has_value());
  EXPECT_GE(e->created_at, before);
  EXPECT_LE(e->created_at, pn::now());
  EXPECT_TRUE(e->verify().has_value());

  auto u = pn::EventBuilder(1, "x").created_at(42).build(keys.public_key());
  EXPECT_EQ(u.created_at, 42u);
  EXPECT_FALSE(u.sign(pn::Keys::generate()).has_value());
  auto external = u.with_signature(keys.sign(u.id()));
  ASSERT_TRUE(external.has_value());
  EXPECT_TRUE(external->verify().has_value());
  EXPECT_FALSE(u.with_signature(pn::Signature{}).has_value());
}

TEST(RandomHex, Is32LowerHexAndVaries) {
  auto a = pn::random_hex32();
  auto b = pn::random_hex32();
  EXPECT_TRUE(platform::is_lower_hex(a, 32));
  EXPECT_NE(a, b);
}

}  // namespace

namespace {

// Event::from_json(text) reads the text directly; from_json(value) reads a
// parsed document. Both must accept the same texts, give the same events and
// the same errors.
TEST(Event, DirectAndDocumentReadersAgree) {
  auto e = signed_event("x", {{"t", "y"}});
  const std::string id = e.id.hex(), pk = e.pubkey.hex(), sig = e.sig.hex();
  auto obj = [&](std::string created, std::string kind, std::string tags, std::string content,
                 std::string extra = "") {
    return "{\"id\":\"" + id + "\",\"pubkey\":\"" + pk + "\",\"created_at\":" + created + ",\"kind\":" + kind +
           ",\"tags\":" + tags + ",\"content\":" + content + ",\"sig\":\"" + sig + "\"" + extra + "}";
  };
  const std::string texts[] = {
      e.to_json(),
      obj("1", "1", "[]", "\"\""),
      obj("-0", "0", "[]", "\"\""),
      obj("0", "-0", "[[]]", "\"a\""),
      obj("1.0", "1", "[]", "\"\""),
      obj("1e3", "1", "[]", "\"\""),
      obj("1", "1E0", "[]", "\"\""),
      obj("01", "1", "[]", "\"\""),
      obj("-9223372036854775808", "1", "[]", "\"\""),
      obj("-9223372036854775809", "1", "[]", "\"\""),
      obj("18446744073709551615", "65535", "[]", "\"\""),
      obj("18446744073709551616", "65536", "[]", "\"\""),
      obj("true", "null", "{}", "1"),
      obj("1", "1", "[[\"a\",1],2]", "\"\""),
      obj("1", "1", "[[\"a\"],[\"b\",\"c\"]]", "\"\\u0041\\ud83d\\ude80\\/\\b\\f\\n\\r\\t\\\"\\\\\""),
      obj("1", "1", "[]", "\"\\ud83d\""),
      obj("1", "1", "[]", "\"\\udc00\""),
      obj("1", "1", "[]", "\"\\u00e9\\u0000\""),
      obj("1", "1", "[]", "\"\\x\""),
      obj("1", "1", "[]", "\"raw\ttab\""),
      obj("1", "1", "[]", "\"\xc3\xa9 \xf0\x9f\x9a\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\""),
      obj("1", "1", "[]", "\"\xed\xa0\x80\""),
      obj("1", "1", "[]", "\"\xc0\xaf\""),
      obj("1", "1", "[]", "\"\xf4\x90\x80\x80\""),
      obj("1", "1", "[]", "\"\xe2\x82\""),
      obj("1", "1", "[]", "\"\"", ",\"x\":{\"a\":[1,2.5,-3e-2,true,false,null,\"s\",{}],\"b\":[]}"),
      obj("1", "1", "[]", "\"\"", ",\"kind\":2"),
      obj("1", "\"x\"", "[]", "\"\"", ",\"kind\":2"),
      obj("1", "1", "[]", "\"\"", ",\"x\":" + std::string(40, '[') + std::string(40, ']')),
      obj("1", "1", "[]", "\"\"", ",\"x\":" + std::string(10, '[') + std::string(10, ']')),
      obj("1", "1", "[]", "\"\"", ",\"x\":1e999"),
      obj("1", "1", "[]", "\"\"", ",\"x\":tru"),
      obj("1", "1", "[]", "\"\"", ",}"),
      obj("1", "1", "[,]", "\"\""),
      obj("1", "1", "[[\"a\",]]", "\"\""),
      " \n\t" + e.to_json() + " \r\n",
      e.to_json() + "x",
      e.to_json() + "{}",
      "{\"\\u0069d\":\"" + id + "\"}",
      "{}",
      "",
      "   ",
      "[]",
      "{\"id\":",
      "{\"id\":\"" + std::string(64, 'A') + "\"}",
  };
  for (const auto& t : texts) {
    auto direct = pn::Event::from_json(t);
    auto doc = platform::json::parse(t);
    auto via_doc = doc ? pn::Event::from_json(*doc) : platform::Result<pn::Event>(std::unexpected(doc.error()));
    ASSERT_EQ(direct.has_value(), via_doc.has_value()) << t;
    if (direct) {
      EXPECT_EQ(*direct, *via_doc) << t;
    } else if (doc) {
      EXPECT_EQ(direct.error().message(), via_doc.error().message()) << t;
    }
  }
}

}  // namespace
