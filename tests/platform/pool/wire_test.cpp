#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/x509.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/pool/connect_errors.hpp"
#include "platform/pool/url.hpp"
#include "platform/pool/wire.hpp"

namespace pp = platform::pool;
namespace pn = platform::nostr;

namespace {

bool contains(const std::string& text, std::string_view word) {
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

TEST(PoolWire, ReadsRelayMessages) {
  auto keys = pn::Keys::generate();
  auto ev = pn::EventBuilder(1, "hi").created_at(1000).sign(keys);
  ASSERT_TRUE(ev);
  const std::string event_msg = "[\"EVENT\",\"s1\"," + ev->to_json() + "]";
  auto parsed = pp::parse_relay_message(event_msg);
  ASSERT_TRUE(parsed && *parsed);
  auto* re = std::get_if<pp::RelayEvent>(&**parsed);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->subscription_id, "s1");
  EXPECT_EQ(*re->event, *ev);

  auto ok = pp::parse_relay_message("[\"OK\",\"" + ev->id.hex() + "\",false,\"blocked: no\"]");
  ASSERT_TRUE(ok && *ok);
  auto& okm = std::get<pp::RelayOk>(**ok);
  EXPECT_FALSE(okm.accepted);
  EXPECT_EQ(okm.message, "blocked: no");

  auto closed = pp::parse_relay_message(R"(["CLOSED","s1","auth-required: who are you"])");
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(std::get<pp::RelayClosed>(**closed).message, "auth-required: who are you");
  auto count = pp::parse_relay_message(R"(["COUNT","c",{"count":7}])");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(std::get<pp::RelayCount>(**count).count, 7u);

  // A type nobody knows is not an error.
  auto unknown = pp::parse_relay_message(R"(["FUTURE-THING",1,2])");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(PoolWire, RefusesMalformedRelayMessages) {
  struct Case {
    const char* text;
    platform::ErrorKind kind;
  };
  const Case cases[] = {
      {"not json", platform::ErrorKind::Protocol},
      {"{\"a\":1}", platform::ErrorKind::Protocol},
      {"[]", platform::ErrorKind::Protocol},
      {"[1,2]", platform::ErrorKind::Protocol},
      {R"(["EOSE"])", platform::ErrorKind::Protocol},
      {R"(["OK","abc"])", platform::ErrorKind::Protocol},
      {R"(["EVENT","s"])", platform::ErrorKind::Protocol},
      {R"(["COUNT","c",{"count":-1}])", platform::ErrorKind::Protocol},
      // The envelope is fine, only the event is unreadable.
      {R"(["EVENT","s",{"id":"zz"}])", platform::ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto r = pp::parse_relay_message(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_FALSE(r.error().display().empty());
  }
}

TEST(PoolWire, AuthRequiredTexts) {
  EXPECT_TRUE(pp::is_auth_required_text("auth-required: please"));
  EXPECT_TRUE(pp::is_auth_required_text("restricted: Authentication Required first"));
  EXPECT_TRUE(pp::is_auth_required_text("AUTH-REQUIRED"));
  EXPECT_FALSE(pp::is_auth_required_text("auth required"));
  EXPECT_FALSE(pp::is_auth_required_text("blocked: go away"));
}

TEST(PoolWire, WritesClientMessagesThroughTheProtocolLayer) {
  pn::Filter f;
  f.add_kind(30617);
  EXPECT_EQ(pp::to_json(pp::ReqMessage{"sub", {f}}), "[\"REQ\",\"sub\",{\"kinds\":[30617]}]");
  EXPECT_EQ(pp::to_json(pp::CloseMessage{"sub"}), "[\"CLOSE\",\"sub\"]");
  EXPECT_EQ(pp::message_name(pp::ClientMessage{pp::CloseMessage{"x"}}), "CLOSE");
}

TEST(PoolUrl, ParsesOnlyWebSocketUrls) {
  auto u = pp::parse_ws_url("wss://relay.example.com/path?x=1");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "relay.example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->target, "/path?x=1");
  EXPECT_EQ(u->host_header(), "relay.example.com");

  auto v6 = pp::parse_ws_url("ws://[::1]:7000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->host_is_ip);
  EXPECT_EQ(v6->target, "/");
  EXPECT_EQ(v6->host_header(), "[::1]:7000");

  for (const char* bad : {"http://relay.example.com", "relay.example.com", "wss://", "ws://a b", "file:///etc/passwd",
                          "wss://wss://x", "ws://host:0", "ws://host:99999"}) {
    EXPECT_FALSE(pp::parse_ws_url(bad)) << bad;
  }
}

// Callers classify connection failures by the words in these texts.
TEST(PoolConnectErrors, TextsCarryTheWordsCallersClassifyBy) {
  namespace ce = pp::connect_errors;
  const auto lookup = ce::lookup_failed(boost::asio::error::host_not_found);
  EXPECT_TRUE(contains(lookup, "failed to lookup address")) << lookup;

  const auto tls = ce::tls_failed(boost::asio::ssl::error::make_error_code(boost::asio::ssl::error::stream_truncated),
                                  X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_TRUE(contains(tls, "tls handshake")) << tls;
  EXPECT_TRUE(contains(tls, "certificate")) << tls;

  const auto upgrade = ce::upgrade_declined(503);
  EXPECT_TRUE(contains(upgrade, "websocket")) << upgrade;
  for (auto word : {"connection", "timeout", "refused"}) EXPECT_FALSE(contains(upgrade, word)) << upgrade;

  const auto timeout = ce::timed_out(std::chrono::milliseconds(2500), "waiting for the upgrade response");
  EXPECT_TRUE(contains(timeout, "timed out")) << timeout;
  EXPECT_TRUE(contains(timeout, "2.500s")) << timeout;
  EXPECT_FALSE(contains(timeout, "websocket")) << timeout;

  const auto refused = ce::tcp_failed(boost::asio::error::connection_refused);
  EXPECT_TRUE(contains(refused, "refused")) << refused;
}

}  // namespace
