// Private-mode WebSocket sessions through the real front door: the NIP-42
// handshake with its refusals, the bridge into the relay for members, and
// the cut-off when the member set changes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/message.hpp"
#include "platform/nostr/nip42.hpp"
#include "src/http/server.hpp"
#include "src/logging/output.hpp"
#include "src/private/mode.hpp"
#include "src/private/ws_auth.hpp"
#include "tests/platform/relay/test_store.hpp"

namespace vesk::private_ {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace pn = platform::nostr;
namespace pr = platform::relay;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the messages the program logs, to check what a session reported.
class CaptureSink final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field>) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(message));
    // What the program's own output would write at WARN or above.
    if (level >= platform::log::Level::Warn && logging::SuppressRoutineDisconnects::event_enabled(target, message))
      loud.push_back(std::string(target) + ": " + std::string(message));
  }
  std::string loud_lines() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : loud) out += l + "\n";
    return out;
  }
  bool has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l == text) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> loud;
};

// A private front door on 127.0.0.1 port 0 over an accept-all relay.
struct PrivateServer {
  asio::io_context ioc{4};
  std::vector<std::thread> threads;
  std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
  std::shared_ptr<relay_test::TestStore> store = std::make_shared<relay_test::TestStore>();
  std::shared_ptr<http::FrontDoor> door = std::make_shared<http::FrontDoor>();
  pn::Keys member = pn::Keys::generate();
  PrivateAccess access = PrivateAccess::create({member.public_key()});
  unsigned short port = 0;
  std::atomic<int> disconnects{0};

  explicit PrivateServer(ws_auth::SessionOptions options = {}) {
    platform::log::install(log);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    door->settings.relay_name = "private relay";
    door->settings.service_address = "127.0.0.1:" + std::to_string(port);
    door->relay = pr::Relay::create(store, std::make_shared<pr::AcceptAllPolicy>());
    door->websocket.private_session = make_private_session_hook(access, options);
    door->websocket.on_disconnect = [this](const asio::ip::address&, std::chrono::duration<double>) {
      ++disconnects;
    };
    asio::co_spawn(ioc, http::run_server_on_listener(std::move(acceptor), door), asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~PrivateServer() {
    ioc.stop();
    for (auto& t : threads) t.join();
    platform::log::install(nullptr);
  }

  void wait_for_disconnects(int n) {
    for (int i = 0; i < 2000 && disconnects.load() < n; ++i) std::this_thread::sleep_for(5ms);
  }
};

// A plain WebSocket client with blocking calls; every read gives up after
// 10 s so that a fault fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : ws_(ioc_) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.push_back(std::string(payload));
    });
    ws_.handshake("127.0.0.1", "/");
    challenge_ = std::get<pn::RelayAuth>(*pn::parse_relay_message(read())).challenge;
  }

  const std::string& challenge() const { return challenge_; }

  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

  // The next text message; throws when the connection ended.
  std::string read() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return beast::buffers_to_string(buf.data());
  }

  // How the connection ends when the server is done with it: true for a
  // close frame, false for a dropped socket.
  bool ends_with_close_frame() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      ws_.read(buf, ec);
      if (ec) return ec == websocket::error::closed;
      buf.clear();
    }
  }

  std::string ping(const std::string& payload) {
    ws_.ping(websocket::ping_data(payload));
    // The pong is seen by the control callback while reading; a COUNT
    // before authentication forces one read.
    send(pn::client_count("p", {pn::Filter{}}));
    read();
    return pongs_.empty() ? std::string() : pongs_.back();
  }

  pn::Event auth_event(const pn::Keys& keys, const std::string& relay, std::int64_t created_at,
                       std::string challenge = {}) {
    auto b = pn::auth_event_builder(*pn::RelayUrl::parse(relay), challenge.empty() ? challenge_ : challenge);
    b.created_at(static_cast<pn::Timestamp>(created_at));
    return *b.sign(keys);
  }

  std::string authenticate(const pn::Event& e) {
    send(pn::client_auth(e));
    return read();
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::vector<std::string> pongs_;
  std::string challenge_;
};

std::string ok(const pn::EventId& id, bool accepted, std::string_view text) { return pn::relay_ok(id, accepted, text); }

TEST(PrivateSession, EverythingBeforeAuthIsRefusedAndNothingReachesTheRelay) {
  PrivateServer server;
  Client c(server.port);
  EXPECT_EQ(c.challenge().size(), 32u);

  auto event = *pn::EventBuilder(1, "too early").sign(server.member);
  pn::Filter filter;
  struct Case {
    std::string sent;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {pn::client_event(event), ok(event.id, false, ws_auth::kPublishRefused)},
      {pn::client_req("r1", {filter}), pn::relay_closed("r1", ws_auth::kReadRefused)},
      {pn::client_count("c1", {filter}), pn::relay_closed("c1", ws_auth::kReadRefused)},
      {pn::client_neg_open("n1", filter, "6100000200"), pn::relay_neg_err("n1", ws_auth::kSyncRefused)},
      {pn::client_neg_msg("n1", "6100000200"), pn::relay_notice(ws_auth::kMessageRefused)},
      {pn::client_neg_close("n1"), pn::relay_notice(ws_auth::kMessageRefused)},
      {pn::client_close("r1"), pn::relay_notice(ws_auth::kMessageRefused)},
      {"not json at all", pn::relay_notice(ws_auth::kMessageRefused)},
      {"[\"HELLO\"]", pn::relay_notice(ws_auth::kMessageRefused)},
  };
  for (const auto& tc : cases) {
    c.send(tc.sent);
    EXPECT_EQ(c.read(), tc.answer) << tc.sent;
  }
  EXPECT_EQ(c.ping("are you there"), "are you there");
  EXPECT_EQ(server.store->saves, 0);

  // The session is still open and a member can authenticate on it.
  auto auth = c.auth_event(server.member, "ws://127.0.0.1:" + std::to_string(server.port), now_s());
  EXPECT_EQ(c.authenticate(auth), ok(auth.id, true, ""));
}

TEST(PrivateSession, MemberReadsAndWritesThroughTheBridge) {
  PrivateServer server;
  Client c(server.port);
  auto auth = c.auth_event(server.member, "wss://127.0.0.1:" + std::to_string(server.port), now_s());
  ASSERT_EQ(c.authenticate(auth), ok(auth.id, true, ""));

  auto event = *pn::EventBuilder(1, "hello members").sign(server.member);
  c.send(pn::client_event(event));
  EXPECT_EQ(c.read(), ok(event.id, true, ""));

  pn::Filter filter;
  filter.kinds = {1};
  c.send(pn::client_req("sub", {filter}));
  EXPECT_EQ(c.read(), pn::relay_event("sub", event));
  EXPECT_EQ(c.read(), pn::relay_eose("sub"));

  // A second AUTH is now the relay's business, not the handshake's.
  c.send(pn::client_count("n", {filter}));
  EXPECT_EQ(c.read(), pn::relay_count("n", 1));
}

TEST(PrivateSession, AuthEventsThatFailATest) {
  // A fixed server clock, so that the window's edges are exact.
  constexpr std::int64_t kNow = 1800000000;
  ws_auth::SessionOptions options;
  options.clock = [] { return kNow; };
  PrivateServer server(options);
  const std::string ws = "ws://127.0.0.1:" + std::to_string(server.port);
  const std::string wss = "wss://127.0.0.1:" + std::to_string(server.port);
  auto stranger = pn::Keys::generate();

  struct Case {
    std::string name;
    std::function<pn::Event(Client&)> make;
    std::string answer_text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"120 s old, ws form", [&](Client& c) { return c.auth_event(server.member, ws, kNow - 120); }, ""},
      {"120 s ahead", [&](Client& c) { return c.auth_event(server.member, wss, kNow + 120); }, ""},
      {"121 s old", [&](Client& c) { return c.auth_event(server.member, wss, kNow - 121); },
       std::string(ws_auth::kInvalidAuth)},
      {"121 s ahead", [&](Client& c) { return c.auth_event(server.member, wss, kNow + 121); },
       std::string(ws_auth::kInvalidAuth)},
      {"other host", [&](Client& c) { return c.auth_event(server.member, "wss://elsewhere.test", kNow); },
       std::string(ws_auth::kInvalidAuth)},
      {"other port", [&](Client& c) { return c.auth_event(server.member, "wss://127.0.0.1:1", kNow); },
       std::string(ws_auth::kInvalidAuth)},
      {"other challenge",
       [&](Client& c) { return c.auth_event(server.member, wss, kNow, std::string(32, 'a')); },
       std::string(ws_auth::kInvalidAuth)},
      {"wrong kind",
       [&](Client& c) {
         return *pn::EventBuilder(1, "")
                     .created_at(kNow)
                     .tag({"relay", wss})
                     .tag({"challenge", c.challenge()})
                     .sign(server.member);
       },
       std::string(ws_auth::kInvalidAuth)},
      {"bad signature",
       [&](Client& c) {
         auto e = c.auth_event(server.member, wss, kNow);
         e.sig.bytes[5] ^= 1;
         return e;
       },
       std::string(ws_auth::kInvalidAuth)},
      {"stranger's signature on a member's key",
       [&](Client& c) {
         auto e = c.auth_event(stranger, wss, kNow);
         e.pubkey = server.member.public_key();
         return e;
       },
       std::string(ws_auth::kInvalidAuth)},
  };
  for (const auto& tc : cases) {
    Client c(server.port);
    auto e = tc.make(c);
    EXPECT_EQ(c.authenticate(e), ok(e.id, tc.answer_text.empty(), tc.answer_text)) << tc.name;
  }
}

TEST(PrivateSession, ThirdFailedAuthAndAnyStrangerAreDismissed) {
  PrivateServer server;
  const std::string wss = "wss://127.0.0.1:" + std::to_string(server.port);
  {
    Client c(server.port);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto e = c.auth_event(server.member, wss, now_s() - 500);
      EXPECT_EQ(c.authenticate(e), ok(e.id, false, ws_auth::kInvalidAuth)) << attempt;
      if (attempt < 3) {
        // Still open: other messages are still answered.
        c.send(pn::client_close("x"));
        EXPECT_EQ(c.read(), pn::relay_notice(ws_auth::kMessageRefused));
      }
    }
    EXPECT_TRUE(c.ends_with_close_frame());
  }
  {
    Client c(server.port);
    auto stranger = pn::Keys::generate();
    auto e = c.auth_event(stranger, wss, now_s());
    EXPECT_EQ(c.authenticate(e), ok(e.id, false, ws_auth::kNotWhitelisted));
    EXPECT_TRUE(c.ends_with_close_frame());
  }
  server.wait_for_disconnects(2);
  int dismissed = 0;
  {
    std::lock_guard lk(server.log->mu);
    for (const auto& l : server.log->lines) {
      if (l.starts_with("Private relay connection ended for 127.0.0.1:") &&
          (l.ends_with(std::string(": ") + std::string(ws_auth::kInvalidAuth)) ||
           l.ends_with(std::string(": ") + std::string(ws_auth::kNotWhitelisted))))
        ++dismissed;
    }
  }
  EXPECT_EQ(dismissed, 2);
}

TEST(PrivateSession, ReplacingTheMemberSetCutsOffOnlyThoseWhoLeft) {
  PrivateServer server;
  auto other = pn::Keys::generate();
  ASSERT_TRUE(server.access.replace(std::vector{server.member.public_key(), other.public_key()}));
  const std::string wss = "wss://127.0.0.1:" + std::to_string(server.port);

  Client staying(server.port);
  auto a1 = staying.auth_event(server.member, wss, now_s());
  ASSERT_EQ(staying.authenticate(a1), ok(a1.id, true, ""));
  Client leaving(server.port);
  auto a2 = leaving.auth_event(other, wss, now_s());
  ASSERT_EQ(leaving.authenticate(a2), ok(a2.id, true, ""));
  pn::Filter filter;
  // A round trip through the relay: both bridges are running.
  for (Client* c : {&staying, &leaving}) {
    c->send(pn::client_count("up", {filter}));
    ASSERT_EQ(c->read(), pn::relay_count("up", 0));
  }

  // The same set in another order changes nothing.
  EXPECT_FALSE(server.access.replace(std::vector{other.public_key(), server.member.public_key()}));
  ASSERT_TRUE(server.access.replace(std::vector{server.member.public_key()}));
  EXPECT_TRUE(leaving.ends_with_close_frame());

  staying.send(pn::client_count("still", {filter}));
  EXPECT_EQ(staying.read(), pn::relay_count("still", 0));
  // A member who lost access is a routine end of a session.
  server.wait_for_disconnects(1);
  EXPECT_EQ(server.log->loud_lines(), "");
}

TEST(PrivateSession, SilenceAfterTheChallengeDropsTheSocket) {
  ws_auth::SessionOptions options;
  options.auth_timeout = 300ms;
  PrivateServer server(options);
  Client c(server.port);
  EXPECT_FALSE(c.ends_with_close_frame());
  server.wait_for_disconnects(1);
  bool logged = false;
  {
    std::lock_guard lk(server.log->mu);
    for (const auto& l : server.log->lines)
      if (l.starts_with("Private relay connection ended for 127.0.0.1:") &&
          l.ends_with(std::string(": ") + std::string(ws_auth::kTimedOut)))
        logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(server.log->has("WebSocket connection closed"));
  EXPECT_EQ(server.log->loud_lines(), "");
}

}  // namespace
}  // namespace vesk::private_
