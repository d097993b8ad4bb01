#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/message.hpp"

namespace pn = platform::nostr;

namespace {

pn::Event sample() {
  static const pn::Keys keys = pn::Keys::generate();
  return *pn::EventBuilder(1, "hi \"there\"").tag({"t", "x"}).created_at(5).sign(keys);
}

TEST(ClientMessage, ParsesEveryType) {
  auto e = sample();
  pn::Filter f;
  f.add_kind(1).with_limit(3);

  auto ev = pn::parse_client_message(pn::client_event(e));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<pn::ClientEvent>(*ev).event, e);

  auto req = pn::parse_client_message(pn::client_req("sub", {f, pn::Filter{}}));
  ASSERT_TRUE(req.has_value());
  auto& r = std::get<pn::ClientReq>(*req);
  EXPECT_EQ(r.subscription_id, "sub");
  ASSERT_EQ(r.filters.size(), 2u);
  EXPECT_EQ(r.filters[0], f);

  auto count = pn::parse_client_message(pn::client_count("c", {f}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(std::get<pn::ClientCount>(*count).filters.at(0), f);

  auto close = pn::parse_client_message(pn::client_close("sub"));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(std::get<pn::ClientClose>(*close).subscription_id, "sub");

  auto auth = pn::parse_client_message(pn::client_auth(e));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(std::get<pn::ClientAuth>(*auth).event, e);

  auto open = pn::parse_client_message(pn::client_neg_open("n", f, "6100"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(std::get<pn::ClientNegOpen>(*open).filter, f);
  EXPECT_EQ(std::get<pn::ClientNegOpen>(*open).initial_message, "6100");

  auto msg = pn::parse_client_message(pn::client_neg_msg("n", "61"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::get<pn::ClientNegMsg>(*msg).message, "61");

  auto nclose = pn::parse_client_message(pn::client_neg_close("n"));
  ASSERT_TRUE(nclose.has_value());
  EXPECT_EQ(std::get<pn::ClientNegClose>(*nclose).subscription_id, "n");
}

TEST(ClientMessage, RejectsMalformedMessages) {
  auto ev = sample().to_json();
  const std::string bad[] = {
      "",
      "{}",
      "[]",
      "[1]",
      "[\"PING\"]",
      "[\"EVENT\"]",
      "[\"EVENT\",{}]",
      "[\"EVENT\"," + ev + "," + ev + "]",
      "[\"REQ\"]",
      "[\"REQ\",\"\"]",
      "[\"REQ\",\"" + std::string(65, 's') + "\",{}]",
      "[\"REQ\",5,{}]",
      "[\"REQ\",\"s\",{\"kinds\":[\"x\"]}]",
      "[\"REQ\",\"s\",[]]",
      "[\"CLOSE\",\"s\",\"t\"]",
      "[\"AUTH\",\"challenge\"]",
      "[\"NEG-OPEN\",\"s\",{}]",
      "[\"NEG-OPEN\",\"s\",{},5]",
      "[\"NEG-MSG\",\"s\"]",
      "[\"NEG-CLOSE\"]",
  };
  for (const auto& t : bad) {
    auto r = pn::parse_client_message(t);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) { EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput) << t; }
  }
  EXPECT_TRUE(pn::parse_client_message("[\"REQ\",\"" + std::string(64, 's') + "\",{}]").has_value());
}

TEST(ClientMessage, HintNamesWhatCanBeAnswered) {
  auto e = sample();
  auto o = e.to_json();
  auto broken = o.substr(0, o.size() - 1) + ",\"kind\":\"x\"}";
  auto h = pn::hint_client_message("[\"EVENT\"," + broken + "]");
  EXPECT_EQ(h.type, "EVENT");
  EXPECT_EQ(h.event_id, e.id);
  auto r = pn::hint_client_message("[\"REQ\",\"abc\",{\"ids\":[1]}]");
  EXPECT_EQ(r.type, "REQ");
  EXPECT_EQ(r.subscription_id, "abc");
  EXPECT_EQ(pn::hint_client_message("nonsense").type, "");
}

// Messages that carry an event are read without building a document when
// they have the plain shape; every other spelling takes the general path,
// and both give the same answers.
TEST(EventMessages, PlainAndGeneralShapesReadAlike) {
  auto e = sample();
  auto ev = e.to_json();
  const std::string good_client[] = {
      "[\"EVENT\"," + ev + "]",
      " [ \"EVENT\" ,\n" + ev + " ]\n",
      "[\"\\u0045VENT\"," + ev + "]",
  };
  for (const auto& t : good_client) {
    auto m = pn::parse_client_message(t);
    ASSERT_TRUE(m.has_value()) << t;
    EXPECT_EQ(std::get<pn::ClientEvent>(*m).event, e) << t;
  }
  const std::string bad_client[] = {
      "[\"EVENT\"," + ev + "," + ev + "]",
      "[\"EVENT\"," + ev + "]]",
      "[\"EVENT\"," + ev,
      "[\"EVENT\"," + ev + ",]",
      "[\"EVENT\",," + ev + "]",
      "[\"EVENT\"," + ev.substr(0, ev.size() - 1) + "]",
  };
  for (const auto& t : bad_client) EXPECT_FALSE(pn::parse_client_message(t).has_value()) << t;

  const std::pair<std::string, std::string> good_relay[] = {
      {"[\"EVENT\",\"sub\"," + ev + "]", "sub"},
      {"[\"EVENT\", \"s\\\"q\" ," + ev + "]", "s\"q"},
      {"[\"EVENT\",\"caf\xc3\xa9\"," + ev + "]", "caf\xc3\xa9"},
  };
  for (const auto& [t, sub] : good_relay) {
    auto m = pn::parse_relay_message(t);
    ASSERT_TRUE(m.has_value()) << t;
    EXPECT_EQ(std::get<pn::RelayEvent>(*m).subscription_id, sub);
    EXPECT_EQ(std::get<pn::RelayEvent>(*m).event, e);
  }
  EXPECT_FALSE(pn::parse_relay_message("[\"EVENT\",\"s\xff\"," + ev + "]").has_value());
  EXPECT_FALSE(pn::parse_relay_message("[\"EVENT\",\"s\"," + ev + "").has_value());
}

TEST(RelayMessage, WritersAndReaderAgree) {
  auto e = sample();
  EXPECT_EQ(pn::relay_eose("s"), "[\"EOSE\",\"s\"]");
  EXPECT_EQ(pn::relay_notice("a\"b"), "[\"NOTICE\",\"a\\\"b\"]");
  EXPECT_EQ(pn::relay_auth("c"), "[\"AUTH\",\"c\"]");
  EXPECT_EQ(pn::relay_count("s", 7), "[\"COUNT\",\"s\",{\"count\":7}]");
  EXPECT_EQ(pn::relay_count("s", 7, true), "[\"COUNT\",\"s\",{\"count\":7,\"approximate\":true}]");
  EXPECT_EQ(pn::relay_closed("s", "auth-required: x"), "[\"CLOSED\",\"s\",\"auth-required: x\"]");
  EXPECT_EQ(pn::relay_ok(e.id, false, "m"), "[\"OK\",\"" + e.id.hex() + "\",false,\"m\"]");
  EXPECT_EQ(pn::relay_event("s", e), "[\"EVENT\",\"s\"," + e.to_json() + "]");
  EXPECT_EQ(pn::relay_event_json("s", e.to_json()), pn::relay_event("s", e));
  EXPECT_EQ(pn::relay_neg_err("s", "closed: x"), "[\"NEG-ERR\",\"s\",\"closed: x\"]");
  EXPECT_EQ(pn::relay_neg_msg("s", "61"), "[\"NEG-MSG\",\"s\",\"61\"]");

  auto ev = pn::parse_relay_message(pn::relay_event("s", e));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<pn::RelayEvent>(*ev).event, e);
  auto ok = pn::parse_relay_message(pn::relay_ok(e.id, true, ""));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(std::get<pn::RelayOk>(*ok).accepted);
  auto count = pn::parse_relay_message(pn::relay_count("s", 9, false));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(std::get<pn::RelayCount>(*count).count, 9u);
  EXPECT_EQ(std::get<pn::RelayCount>(*count).approximate, false);
  auto closed = pn::parse_relay_message(pn::relay_closed("s", "x"));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(std::get<pn::RelayClosed>(*closed).message, "x");
  EXPECT_TRUE(std::holds_alternative<pn::RelayEose>(*pn::parse_relay_message(pn::relay_eose("s"))));
  EXPECT_TRUE(std::holds_alternative<pn::RelayNegErr>(*pn::parse_relay_message(pn::relay_neg_err("s", "r"))));
  EXPECT_FALSE(pn::parse_relay_message("[\"OK\",\"zz\",true,\"\"]").has_value());
  EXPECT_FALSE(pn::parse_relay_message("[\"COUNT\",\"s\",{\"count\":-1}]").has_value());
}

TEST(Prefix, SplitAndJoin) {
  using P = pn::MachineReadablePrefix;
  EXPECT_EQ(pn::join_prefixed(P::rate_limited(), "slow down"), "rate-limited: slow down");
  EXPECT_EQ(pn::join_prefixed(P::from_word("purgatory"), "held"), "purgatory: held");

  struct Case {
    std::string text;
    std::optional<std::string> prefix;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate: already have it", "duplicate", "already have it"},
      {"auth-required: log in", "auth-required", "log in"},
      {"purgatory: waiting for git data", "purgatory", "waiting for git data"},
      {"invalid:", "invalid", ""},
      {"error: a: b", "error", "a: b"},
      {"no prefix here", std::nullopt, "no prefix here"},
      {"two words: x", std::nullopt, "two words: x"},
      {": x", std::nullopt, ": x"},
      {"ws://host", std::nullopt, "ws://host"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = pn::split_prefixed(c.text);
    ASSERT_EQ(s.prefix.has_value(), c.prefix.has_value()) << c.text;
    if (c.prefix) { EXPECT_EQ(s.prefix->as_str(), *c.prefix) << c.text; }
    EXPECT_EQ(s.message, c.message) << c.text;
  }
  EXPECT_EQ(pn::split_prefixed("blocked: x").prefix->code(), P::Code::Blocked);
  EXPECT_EQ(pn::split_prefixed("pow: x").prefix, P::pow());
  EXPECT_EQ(pn::split_prefixed("custom: x").prefix->code(), P::Code::Custom);
}

}  // namespace
