// The real server in private mode: WebSocket sessions must authenticate as a
// member with NIP-42 before the relay serves them, and git and repository
// page requests need a member's NIP-98 token, while the other routes stay
// open.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/message.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/nip42.hpp"
#include "src/private/nip98.hpp"
#include "src/private/ws_auth.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace pn = platform::nostr;
namespace ws_auth = vesk::private_::ws_auth;
using asio::ip::tcp;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

void read_deadline(tcp::socket& s) {
  timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One server process and one member key serve the whole suite. They are static because suite
// set-up runs without a test object, so whatever one test changes on the server, later tests see.
class PrivateModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key comes before the server starts, since its npub goes into the server's environment as
    // the sole member.
    member_ = new pn::Keys(pn::Keys::generate());
    server_ = new ServerProcess();
    ServerOptions options;
    options.env["VESK_PRIVATE_MODE"] = "true";
    options.env["VESK_PRIVATE_MEMBERS"] = pn::encode_npub(member_->public_key());
    options.env["VESK_DATABASE_BACKEND"] = "memory";
    ASSERT_TRUE(server_->start(options)) << server_->output();
  }
  static void TearDownTestSuite() {
    // A nonzero exit status from the stop fails the suite, even when each test has passed.
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
    delete server_;
    delete member_;
    server_ = nullptr;
    member_ = nullptr;
  }

  // Opens a new connection for each call, so no request depends on an earlier one. Without `auth`
  // the Authorization header is left out altogether, not sent empty.
  static bhttp::response<bhttp::string_body> get(const std::string& target, std::optional<std::string> auth = {}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    read_deadline(s);
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "localhost");
    if (auth) req.set(bhttp::field::authorization, *auth);
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res;
  }

  static ServerProcess* server_;
  static pn::Keys* member_;
};

ServerProcess* PrivateModeTest::server_ = nullptr;
pn::Keys* PrivateModeTest::member_ = nullptr;

// A blocking WebSocket client. The constructor uses up the relay's first message, so the first
// read() in a test returns the answer to what that test sent.
class Session {
 public:
  explicit Session(unsigned short port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    read_deadline(ws_.next_layer());
    ws_.handshake("localhost", "/");
    // std::get throws if the first message is of another kind than AUTH, which fails the test
    // here.
    challenge_ = std::get<pn::RelayAuth>(*pn::parse_relay_message(read())).challenge;
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The buffer is new for each call, so the string holds exactly one whole message.
  std::string read() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  // Builds and signs the event but doesn't send it: the caller needs its id to match the OK. It
  // carries this session's challenge, so each session needs its own.
  pn::Event auth_event(const pn::Keys& keys) {
    // The service address is the configured domain, "localhost".
    return *pn::build_auth_event(keys, *pn::RelayUrl::parse("wss://localhost"), challenge_);
  }
  // Reads past pending messages until a read fails. Only a WebSocket close counts as true; a
  // connection that drops without a close frame ends in another error and gives false.
  bool closed_by_server() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      ws_.read(buf, ec);
      if (ec) return ec == websocket::error::closed;
      buf.clear();
    }
  }

 private:
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::string challenge_;
};

TEST_F(PrivateModeTest, StartsWithTheMemberSet) {
  EXPECT_NE(server_->output().find("QUORL-08 private mode enabled for 1 configured member(s)"), std::string::npos)
      << server_->output();
}

TEST_F(PrivateModeTest, MemberIsServedAfterAuthAndStrangerIsDismissed) {
  pn::Filter filter;
  filter.kinds = {0};
  {
    Session s(server_->port());
    // The refusal closes only the subscription "early": the same connection then authenticates and
    // is served.
    s.send(pn::client_req("early", {filter}));
    EXPECT_EQ(s.read(), pn::relay_closed("early", ws_auth::kReadRefused));
    auto auth = s.auth_event(*member_);
    s.send(pn::client_auth(auth));
    EXPECT_EQ(s.read(), pn::relay_ok(auth.id, true, ""));
    // Now the relay answers, with the owner's stored profile among others.
    s.send(pn::client_count("n", {filter}));
    auto answer = *pn::parse_relay_message(s.read());
    ASSERT_TRUE(std::holds_alternative<pn::RelayCount>(answer));
  }
  {
    Session s(server_->port());
    // The signature and challenge are valid here, so membership is the one thing that can fail.
    auto auth = s.auth_event(pn::Keys::generate());
    s.send(pn::client_auth(auth));
    EXPECT_EQ(s.read(), pn::relay_ok(auth.id, false, ws_auth::kNotWhitelisted));
    EXPECT_TRUE(s.closed_by_server());
  }
}

TEST_F(PrivateModeTest, GitAndRepositoryPagesNeedAMembersToken) {
  const std::string repo = "/" + pn::encode_npub(member_->public_key()) + "/project.git";
  // The tokens name the configured domain without the port, although get() connects to 127.0.0.1.
  // One URL covers both the page and the info/refs request below it.
  const std::string url = "http://localhost" + repo;
  auto member_token = *vesk::private_::nip98::repository_credential_header(*member_, url);
  auto stranger_token = *vesk::private_::nip98::repository_credential_header(pn::Keys::generate(), url);
  // Signed by the member but for another repository, so membership alone must not be enough.
  auto other_repo_token =
      *vesk::private_::nip98::repository_credential_header(*member_, "http://localhost/npub1x/other.git");

  struct Case {
    std::string target;
    std::optional<std::string> auth;
    bool refused;
  };
  const std::vector<Case> cases = {
      {repo + "/info/refs?service=git-upload-pack", std::nullopt, true},
      {repo + "/info/refs?service=git-upload-pack", stranger_token, true},
      {repo + "/info/refs?service=git-upload-pack", other_repo_token, true},
      {repo + "/info/refs?service=git-upload-pack", member_token, false},
      // The repository page is gated the same way.
      {repo, std::nullopt, true},
      {repo, stranger_token, true},
      {repo, member_token, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.auth ? " with a token" : " without a token"));
    auto res = get(c.target, c.auth);
    if (c.refused) {
      EXPECT_EQ(res.result_int(), 401);
      EXPECT_EQ(res[bhttp::field::www_authenticate], "Nostr realm=\"localhost\", method=\"GET\"");
      EXPECT_TRUE(res.body().empty());
    } else {
      // Nothing here creates project.git, so a 404, for example, also shows that the request got
      // past the token check.
      EXPECT_NE(res.result_int(), 401);
    }
  }
  // Routes without repository data stay open.
  EXPECT_NE(get("/").result_int(), 401);
}

}  // namespace
