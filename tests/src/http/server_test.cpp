#include "src/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/http/client_ip.hpp"
#include "tests/platform/relay/test_store.hpp"
#include "tests/support/front_door_server.hpp"
#include "tests/support/gzip.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace pn = platform::nostr;
namespace pr = platform::relay;
using asio::ip::tcp;
using namespace vesk::http;

namespace {

class CaptureSink final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field> fields) override {
    std::lock_guard lock(mu);
    std::string line = std::string(platform::log::level_name(level)) + " " + std::string(target) + " " +
                       std::string(message);
    for (const auto& f : fields) line += " " + f.name + "=" + f.value;
    lines.push_back(line);
  }
  bool has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A loaded machine may take seconds to start the server's threads.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (has(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::string gzip(const std::string& data) { return test_support::gzip(data, 1); }

// A front door on 127.0.0.1 port 0, served by its own threads.
struct Server {
  std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
  std::shared_ptr<relay_test::TestStore> store = std::make_shared<relay_test::TestStore>();
  std::shared_ptr<FrontDoor> door = std::make_shared<FrontDoor>();
  std::atomic<int> connects{0}, disconnects{0};
  std::optional<vesk::testing::FrontDoorServer> served;
  unsigned short port = 0;

  explicit Server(std::function<void(FrontDoor&)> setup = {}) {
    platform::log::install(log);
    door->settings.relay_name = "test relay";
    door->settings.service_address = "relay.test";
    pr::RelayLimits limits;
    limits.max_message_size = 4096;
    door->relay = pr::Relay::create(store, std::make_shared<pr::AcceptAllPolicy>(), limits);
    door->matchers.git_url = [](std::string_view p) { return p.find(".git/") != std::string_view::npos; };
    door->websocket.on_connect = [this](const asio::ip::address&) { ++connects; };
    door->websocket.on_disconnect = [this](const asio::ip::address&, std::chrono::duration<double>) { ++disconnects; };
    if (setup) setup(*door);
    served.emplace(door, 4);
    port = served->port;
  }
  ~Server() {
    served.reset();
    platform::log::install(nullptr);
  }

  tcp::socket connect() {
    asio::io_context& client_ctx = client_ioc;
    tcp::socket s(client_ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }
  bhttp::response<bhttp::string_body> request(bhttp::request<bhttp::string_body> req) {
    auto s = connect();
    beast::tcp_stream stream(std::move(s));
    req.set(bhttp::field::host, "relay.test");
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    for (;;) {  // past any 100 Continue
      bhttp::response<bhttp::string_body> res;
      bhttp::read(stream, buf, res);
      if (res.result_int() / 100 != 1) return res;
    }
  }
  asio::io_context client_ioc;
};

std::vector<std::string> header_names(const bhttp::fields& f) {
  std::vector<std::string> out;
  for (const auto& h : f) out.push_back(std::string(h.name_string()));
  return out;
}

}  // namespace

TEST(FrontDoor, StartLinesRoutingAndCommonHeaders) {
  Server server([](FrontDoor& d) {
    d.settings.base_path = "/relay";
    d.settings.trusted_proxy_cidrs = {*vesk::config::IpNetwork::parse("10.0.0.0/8")};
  });
  ASSERT_TRUE(server.log->wait_for("Starting HTTP server on 127.0.0.1:" + std::to_string(server.port)));
  // The start lines follow one another on the server's thread: wait for the
  // last before reading the others.
  EXPECT_TRUE(server.log->wait_for("Trusted proxy client IP resolution enabled trusted_proxy_cidrs=[10.0.0.0/8]"));
  EXPECT_TRUE(server.log->has("INFO vesk_quorl::http Relay name: test relay"));
  EXPECT_TRUE(server.log->has("INFO vesk_quorl::http Public service: relay.test"));

  auto pre = server.request({bhttp::verb::options, "/relay/npub1x/r.git/info/refs", 11});
  EXPECT_EQ(pre.result(), bhttp::status::no_content);
  auto names = header_names(pre.base());
  std::vector<std::string> first5(names.begin(), names.begin() + std::min<std::size_t>(5, names.size()));
  EXPECT_EQ(first5, (std::vector<std::string>{"Server", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                              "Access-Control-Allow-Headers", "Access-Control-Expose-Headers"}));
  EXPECT_EQ(pre[bhttp::field::server], "vesk-quorl");
  EXPECT_EQ(pre[bhttp::field::access_control_allow_headers], "Content-Type, Authorization, Git-Protocol");

  auto outside = server.request({bhttp::verb::get, "/elsewhere", 11});
  EXPECT_EQ(outside.result(), bhttp::status::not_found);
  EXPECT_EQ(outside[bhttp::field::server], "vesk-quorl");
  // Routes whose handlers are not installed say so.
  auto landing = server.request({bhttp::verb::get, "/relay/", 11});
  EXPECT_EQ(landing.result(), bhttp::status::not_implemented);
  EXPECT_EQ(landing[bhttp::field::access_control_allow_origin], "*");
}

TEST(FrontDoor, NoTrustedProxyLineWithoutRanges) {
  Server server;
  // The proxy line would follow the public service line.
  ASSERT_TRUE(server.log->wait_for("Public service: "));
  EXPECT_FALSE(server.log->has("Trusted proxy"));
}

// Git bodies pass the parser's default limit and reach the handler as a
// stream, gunzipped on request.
TEST(FrontDoor, GitRequestBodiesAreStreamed) {
  std::atomic<int> largest_chunk{0};
  Server server([&](FrontDoor& d) {
    d.handlers.git = [&](RouteRequest req) -> asio::awaitable<Response> {
      std::unique_ptr<ByteStream> body = std::move(req.body);
      auto enc = req.headers.find(bhttp::field::content_encoding);
      if (enc != req.headers.end() && enc->value() == "gzip") body = gunzip_stream(std::move(body));
      std::size_t total = 0;
      std::uint32_t crc = crc32(0, nullptr, 0);
      for (;;) {
        auto chunk = co_await body->next();
        if (!chunk) co_return text_response(bhttp::status::bad_request, "text/plain", chunk.error().display());
        if (!*chunk) break;
        largest_chunk = std::max<int>(largest_chunk, (*chunk)->size());
        crc = crc32(crc, reinterpret_cast<const Bytef*>((*chunk)->data()), (*chunk)->size());
        total += (*chunk)->size();
      }
      Response r = text_response(bhttp::status::ok, "text/plain", std::to_string(total) + " " + std::to_string(crc));
      // Stream the answer back in pieces too.
      r.stream = std::shared_ptr<ByteStream>(string_stream(r.body));
      co_return r;
    };
  });
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string want = std::to_string(big.size()) + " " +
                           std::to_string(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(big.data()), big.size()));

  bhttp::request<bhttp::string_body> plain{bhttp::verb::post, "/npub1x/r.git/git-receive-pack", 11};
  plain.body() = big;
  plain.set(bhttp::field::expect, "100-continue");
  auto res = server.request(plain);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res.body(), want);
  EXPECT_LE(largest_chunk.load(), 64 * 1024);  // never the whole body at once

  bhttp::request<bhttp::string_body> zipped{bhttp::verb::post, "/npub1x/r.git/git-receive-pack", 11};
  zipped.body() = gzip(big);
  zipped.set(bhttp::field::content_encoding, "gzip");
  res = server.request(zipped);
  EXPECT_EQ(res.body(), want);
}

TEST(FrontDoor, PlainTextRefusalsNameNoServerPath) {
  const std::string lease_error =
      "cannot take the family write lease: open /tmp/q/git/.quorl/families/sha1/r.git/lease: Permission denied";
  Server server([&](FrontDoor& d) {
    d.handlers.git = [&](RouteRequest req) -> asio::awaitable<Response> {
      if (req.path.starts_with("/storage"))
        co_return git_error_response(vesk::git::handlers::GitError::storage(lease_error));
      if (req.path.starts_with("/bare")) {
        Response r = common_response(bhttp::status::service_unavailable);
        r.body = "busy at /var/q/lock";
        co_return r;
      }
      // Pages and successful answers are not refusals: they stay as built.
      if (req.path.starts_with("/page"))
        co_return text_response(bhttp::status::not_found, "text/html; charset=utf-8", "<p>/tmp/a.git/x</p>");
      co_return text_response(bhttp::status::ok, "text/plain", "/tmp/a.git/x");
    };
  });
  struct Case {
    std::string target;
    bhttp::status status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/storage/r.git/git-receive-pack", bhttp::status::internal_server_error,
       "Git error: Git storage error: cannot take the family write lease: open <server path>: Permission denied"},
      {"/bare/r.git/x", bhttp::status::service_unavailable, "busy at <server path>"},
      {"/page/r.git/x", bhttp::status::not_found, "<p>/tmp/a.git/x</p>"},
      {"/ok/r.git/x", bhttp::status::ok, "/tmp/a.git/x"},
  };
  for (const auto& c : cases) {
    auto res = server.request(bhttp::request<bhttp::string_body>{bhttp::verb::get, c.target, 11});
    EXPECT_EQ(res.result(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
  EXPECT_TRUE(server.log->has("WARN vesk_quorl::http Took a server path out of an answer to a client answer=Git error: "
                              "Git storage error: " + lease_error));
}

TEST(FrontDoor, WebSocketUpgradeServesTheRelay) {
  Server server;
  auto keys = pn::Keys::generate();
  auto event = *pn::EventBuilder(1, "over the wire").sign(keys);
  {
    websocket::stream<beast::tcp_stream> ws(server.connect());
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(bhttp::field::connection, "keep-alive, Upgrade");  // as browsers send it
    }));
    websocket::response_type res;
    ws.handshake(res, "relay.test", "/");
    EXPECT_EQ(res.result(), bhttp::status::switching_protocols);
    EXPECT_EQ(res[bhttp::field::server], "vesk-quorl");
    EXPECT_EQ(res[bhttp::field::connection], "upgrade");
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");

    ws.write(asio::buffer("[\"EVENT\"," + event.to_json() + "]"));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "[\"OK\",\"" + event.id.hex() + "\",true,\"\"]");

    // Larger than the relay's message limit: refused, and the session goes on.
    buf.clear();
    ws.write(asio::buffer("[\"REQ\",\"" + std::string(5000, 'x') + "\",{}]"));
    ws.read(buf);
    EXPECT_TRUE(beast::buffers_to_string(buf.data()).starts_with("[\"NOTICE\",\"invalid: message is larger"));
    buf.clear();
    ws.write(asio::buffer(std::string("[\"COUNT\",\"c\",{}]")));
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "[\"COUNT\",\"c\",{\"count\":1}]");
    EXPECT_EQ(server.connects.load(), 1);
    // Dropped without a close handshake.
    beast::get_lowest_layer(ws).socket().close();
  }
  for (int i = 0; i < 200 && server.disconnects.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.disconnects.load(), 1);
  EXPECT_TRUE(server.log->wait_for("WebSocket connection closed"));
  EXPECT_TRUE(server.log->has("Can't handle websocket msg: WebSocket protocol error: Connection reset without closing handshake"));

  // Without a key there is no upgrade.
  bhttp::request<bhttp::string_body> nokey{bhttp::verb::get, "/", 11};
  nokey.set(bhttp::field::connection, "Upgrade");
  nokey.set(bhttp::field::upgrade, "websocket");
  nokey.set(bhttp::field::sec_websocket_version, "13");
  auto res = server.request(nokey);
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
  EXPECT_EQ(server.connects.load(), 1);
}

TEST(FrontDoor, MalformedAndAbandonedRequestsAreRoutine) {
  Server server;
  {
    auto s = server.connect();
    asio::write(s, asio::buffer(std::string("NOT A REQUEST\r\n\r\n")));
    std::string answer(256, '\0');
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(answer), ec);
    EXPECT_TRUE(answer.substr(0, n).starts_with("HTTP/1.1 400")) << answer.substr(0, n);
  }
  {
    auto s = server.connect();
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));  // never finished
  }
  EXPECT_TRUE(server.log->wait_for("DEBUG vesk_quorl::http HTTP client connection ended before completion"));
  EXPECT_FALSE(server.log->has("Failed to handle HTTP request"));
  // The server is still there.
  EXPECT_EQ(server.request({bhttp::verb::options, "/", 11}).result(), bhttp::status::no_content);
}

// Running out of descriptors delays accepting; it does not end the server.
TEST(FrontDoor, AcceptGoesOnAfterRunningOutOfDescriptors) {
  Server server;
  ASSERT_TRUE(server.log->wait_for("Starting HTTP server on"));
  tcp::socket client(server.client_ioc);
  client.open(tcp::v4());
  int spare[2];
  ASSERT_EQ(::pipe(spare), 0);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int highest = std::max(spare[0], spare[1]);
  rlimit tight = old;
  tight.rlim_cur = highest + 1;  // no descriptor left above the spare pipe
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  bool warned = server.log->wait_for("Failed to accept connection; retrying");
  ::close(spare[0]);
  ::close(spare[1]);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(warned);
  asio::write(client, asio::buffer(std::string("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer(64, '\0');
  boost::system::error_code ec;
  auto n = client.read_some(asio::buffer(answer), ec);
  EXPECT_TRUE(answer.substr(0, n).starts_with("HTTP/1.1 204")) << ec.message();
}
