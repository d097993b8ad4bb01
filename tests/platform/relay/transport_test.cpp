#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/base/log_targets.hpp"
#include "platform/relay/in_process_pipe.hpp"
#include "platform/relay/session_sink.hpp"
#include "platform/relay/websocket_transport.hpp"
#include "tests/platform/relay/harness.hpp"

namespace asio = boost::asio;
namespace pr = platform::relay;

namespace {

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

pr::Message text(std::string s) { return pr::Message{std::move(s), false, false}; }

}  // namespace

// A writer waits while the lane holds its capacity unread, and goes on as
// soon as the reader takes a message.
TEST(InProcessPipe, WriterWaitsForTheReader) {
  platform::async::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [a, b] = pr::make_in_process_pair(rt.executor(), 10);
    EXPECT_TRUE((co_await a->write(text("12345678"))).has_value());
    EXPECT_TRUE((co_await a->write(text("abcdefgh"))).has_value());  // 8 < 10 unread: taken
    std::atomic<bool> third_done{false};
    asio::co_spawn(
        rt.executor(),
        [&, w = a.get()]() -> asio::awaitable<void> {
          (void)co_await w->write(text("third"));
          third_done = true;
        },
        asio::detached);
    co_await sleep_ms(50);
    EXPECT_FALSE(third_done.load());
    auto m = co_await b->read();
    CO_ASSERT(m && *m);
    EXPECT_EQ((*m)->data, "12345678");  // 8 unread now: below the capacity
    for (int i = 0; i < 50 && !third_done; ++i) co_await sleep_ms(10);
    EXPECT_TRUE(third_done.load());
    (void)co_await b->read();
    m = co_await b->read();
    EXPECT_EQ((*m)->data, "third");
  }());
}

TEST(InProcessPipe, CloseEndsReadsCleanlyAndDroppingIsAReset) {
  platform::async::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [a, b] = pr::make_in_process_pair(rt.executor());
    (void)co_await a->write(text("last"));
    co_await a->close();
    auto m = co_await b->read();
    CO_ASSERT(m && *m);
    EXPECT_EQ((*m)->data, "last");  // queued data still arrives
    m = co_await b->read();
    CO_ASSERT(m.has_value());
    EXPECT_FALSE(m->has_value());  // then a clean end
    EXPECT_FALSE((co_await a->write(text("after close"))).has_value());

    // Dropped or aborted: the words of a socket dropped without a close
    // handshake, which the log output treats as a routine disconnect.
    auto [c, d] = pr::make_in_process_pair(rt.executor());
    c.reset();
    auto r = co_await d->read();
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().message(), platform::log::kRoutineDisconnectReset);
    EXPECT_FALSE((co_await d->write(text("to nobody"))).has_value());

    // Aborted with a reason: the far end's reads fail with exactly it, after
    // what was queued before.
    auto [e, f] = pr::make_in_process_pair(rt.executor());
    (void)co_await e->write(text("queued"));
    e->abort_with(platform::Error("WebSocket protocol error: bad frame", platform::ErrorKind::Protocol));
    e->abort();  // a second end changes nothing
    m = co_await f->read();
    CO_ASSERT(m && *m);
    EXPECT_EQ((*m)->data, "queued");
    r = co_await f->read();
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().message(), "WebSocket protocol error: bad frame");
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::Protocol);
  }());
}

// A client that stops reading is cut off once its backlog passes the bound,
// instead of making the relay hold everything.
TEST(SessionSink, CutsOffAtTheByteBound) {
  pr::SessionSink sink(100);
  EXPECT_TRUE(sink.push(std::string(60, 'a')));
  EXPECT_TRUE(sink.push(std::string(40, 'b')));
  EXPECT_FALSE(sink.is_cut_off());
  EXPECT_FALSE(sink.push("c"));
  EXPECT_TRUE(sink.is_cut_off());
  EXPECT_FALSE(sink.push("d"));

  // A single message larger than the bound still goes out when the queue is
  // empty, so one big stored event is not a reason to drop a client.
  pr::SessionSink roomy(10);
  EXPECT_TRUE(roomy.push(std::string(50, 'x')));
  EXPECT_FALSE(roomy.is_cut_off());
}

namespace {

// Sets its flag when the coroutine frame holding it is destroyed.
struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  FrameGone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  FrameGone(FrameGone&& o) noexcept = default;
  ~FrameGone() {
    if (flag) *flag = true;
  }
};

// Owns both ends and waits on one of them: nobody will ever wake it.
asio::awaitable<void> read_own_pipe(std::unique_ptr<pr::MessageTransport> a,
                                    [[maybe_unused]] std::unique_ptr<pr::MessageTransport> b,
                                    [[maybe_unused]] FrameGone gone, std::atomic<bool>& parked) {
  parked = true;
  (void)co_await a->read();
  ADD_FAILURE() << "the read was woken";
}

}  // namespace

// A reader parked on a pipe that only its own frame owns is released with the
// runtime, instead of keeping itself and the pipe alive for ever.
TEST(InProcessPipe, AReaderNobodyWakesIsReleasedWithTheRuntime) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    platform::async::Runtime rt(2);
    std::atomic<bool> parked{false};
    rt.block_on([&]() -> asio::awaitable<void> {
      auto [a, b] = pr::make_in_process_pair(rt.executor());
      asio::co_spawn(rt.executor(), read_own_pipe(std::move(a), std::move(b), FrameGone(gone), parked),
                     asio::detached);
      while (!parked) co_await sleep_ms(1);
      co_await sleep_ms(20);
    }());
    EXPECT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone);
}

namespace {

// Message i of the run: its number, padded to `size` bytes.
std::string numbered(std::size_t i, std::size_t size) {
  std::string s = std::to_string(i) + ":";
  s.resize(std::max(size, s.size()), static_cast<char>('a' + i % 26));
  return s;
}

}  // namespace

// The transport frames runs of messages itself, while Beast answers the
// client's pings from the same socket. With more bytes than the socket
// buffers hold, so that runs wait for the client and pongs wait for runs
// (a small send buffer at the relay), every message arrives
// whole and in order (lengths at each boundary of the frame header's
// length forms among them) and every ping gets its pong.
TEST(WebSocketTransport, RunsOfMessagesAndPongsShareTheSocket) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using asio::ip::tcp;
  platform::async::Runtime rt(4);
  const std::size_t sizes[] = {0, 125, 126, 300, 65535, 65536, 70000, 40};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 400; ++i) texts.push_back(numbered(i, sizes[i % std::size(sizes)]));

  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = rt.executor();
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();

    std::atomic<bool> server_done{false};
    auto serve = [&]() -> asio::awaitable<void> {
      tcp::socket sock(asio::make_strand(ex));
      co_await acceptor.async_accept(sock, asio::use_awaitable);
      sock.set_option(asio::socket_base::send_buffer_size(4096));
      pr::WebSocketStream ws(std::move(sock));
      co_await ws.async_accept(asio::use_awaitable);
      auto transport = pr::make_websocket_transport(std::move(ws));
      pr::MessageTransport* t = transport.get();
      auto body = [t, &texts]() -> asio::awaitable<void> {
        // A read stays pending, as in a session: Beast answers pings in it.
        std::atomic<bool> read_done{false}, done_seen{false};
        auto reader = [t, &read_done, &done_seen]() -> asio::awaitable<void> {
          for (;;) {
            auto m = co_await t->read();
            if (!m || !*m) break;
            if ((*m)->data == "done") done_seen = true;
          }
          read_done = true;
        };
        asio::co_spawn(t->executor(), reader, asio::detached);
        for (std::size_t i = 0; i < texts.size(); i += 50) {
          std::vector<std::string> run(texts.begin() + i, texts.begin() + std::min(texts.size(), i + 50));
          auto r = co_await t->write_texts(std::move(run));
          EXPECT_TRUE(r.has_value());
        }
        // Beast answered every ping before the read that saw "done" ended.
        for (int i = 0; i < 2000 && !done_seen; ++i) co_await sleep_ms(5);
        std::vector<std::string> last{"last"};
        auto r = co_await t->write_texts(std::move(last));
        EXPECT_TRUE(r.has_value());
        for (int i = 0; i < 2000 && !read_done; ++i) co_await sleep_ms(5);
        EXPECT_TRUE(read_done.load());
      };
      co_await asio::co_spawn(t->executor(), body, asio::use_awaitable);
      server_done = true;
    };
    asio::co_spawn(ex, serve, asio::detached);

    websocket::stream<beast::tcp_stream> c(asio::make_strand(ex));
    int pings = 0, pongs = 0;
    std::size_t got = 0;
    auto client = [&]() -> asio::awaitable<void> {
      auto endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
      co_await beast::get_lowest_layer(c).async_connect(endpoint, asio::use_awaitable);
      co_await c.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      c.read_message_max(0);
      c.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
      });
      beast::flat_buffer buf;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        buf.clear();
        co_await c.async_read(buf, asio::use_awaitable);
        EXPECT_TRUE(c.got_text());
        if (beast::buffers_to_string(buf.data()) != texts[i]) {
          ADD_FAILURE() << "message " << i << " differs";
          co_return;
        }
        ++got;
        if (i % 7 == 0) {
          co_await c.async_ping({}, asio::use_awaitable);
          ++pings;
        }
      }
      // The pongs of all pings come before the answer to "done".
      co_await c.async_write(asio::buffer(std::string_view("done")), asio::use_awaitable);
      buf.clear();
      co_await c.async_read(buf, asio::use_awaitable);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), "last");
      EXPECT_EQ(pongs, pings);
      co_await c.async_close(websocket::close_code::normal, asio::use_awaitable);
    };
    co_await asio::co_spawn(c.get_executor(), client, asio::use_awaitable);
    EXPECT_EQ(got, texts.size());
    EXPECT_GT(pings, 50);
    for (int i = 0; i < 2000 && !server_done; ++i) co_await sleep_ms(5);
    EXPECT_TRUE(server_done.load());
  }());
}

// A run goes to the socket whole; the write guard judges the client by
// whether it takes bytes: one that stops reading is dropped once nothing
// moves for the write timeout, one that reads slowly but steadily gets the
// whole run even though the run takes longer than the timeout.
TEST(WebSocketTransport, WriteGuardDropsAStoppedReaderOnly) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using asio::ip::tcp;
  struct Case {
    const char* name;
    bool reads;
  };
  for (const Case& c : {Case{"reads slowly", true}, Case{"stops reading", false}}) {
    SCOPED_TRACE(c.name);
    platform::async::Runtime rt(4);
    // 64 messages of 4 KiB, 256 KiB: at most 16 KiB read every 50 ms, more
    // than the timeout in all.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 64; ++i) texts.push_back(numbered(i, 4096));
    std::optional<platform::Result<void>> written;
    std::size_t received = 0;
    std::string read_error;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = rt.executor();
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto port = acceptor.local_endpoint().port();
      std::atomic<bool> server_done{false};
      std::atomic<bool> client_ready{false};
      auto serve = [&]() -> asio::awaitable<void> {
        tcp::socket sock(asio::make_strand(ex));
        co_await acceptor.async_accept(sock, asio::use_awaitable);
        sock.set_option(asio::socket_base::send_buffer_size(4096));
        pr::WebSocketStream ws(std::move(sock));
        co_await ws.async_accept(asio::use_awaitable);
        pr::WebSocketSettings settings;
        settings.write_timeout = std::chrono::seconds(1);
        auto transport = pr::make_websocket_transport(std::move(ws), settings);
        pr::MessageTransport* t = transport.get();
        // Frames sent before the client's handshake has ended would land in
        // its handshake buffer, out of reach of the raw reads below.
        for (int i = 0; i < 2000 && !client_ready; ++i) co_await sleep_ms(5);
        auto body = [t, &texts, &written]() -> asio::awaitable<void> {
          auto r = co_await t->write_texts(texts);
          written = r;
        };
        co_await asio::co_spawn(t->executor(), body, asio::use_awaitable);
        server_done = true;
      };
      asio::co_spawn(ex, serve, asio::detached);

      tcp::socket client(asio::make_strand(ex));
      client.open(tcp::v4());
      client.set_option(asio::socket_base::receive_buffer_size(4096));
      auto talk = [&]() -> asio::awaitable<void> {
        co_await client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        websocket::stream<tcp::socket&> ws(client);
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        client_ready = true;
        if (!c.reads) co_return;
        // Raw reads of the frames' bytes, at a reader's pace.
        std::vector<char> buf(16 * 1024);
        for (;;) {
          boost::system::error_code ec;
          auto n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            read_error = ec.message();
            break;
          }
          received += n;
          if (received >= 64 * (4096 + 4)) break;
          co_await sleep_ms(50);
        }
      };
      co_await asio::co_spawn(client.get_executor(), talk, asio::use_awaitable);
      for (int i = 0; i < 2000 && !server_done; ++i) co_await sleep_ms(5);
      EXPECT_TRUE(server_done.load());
    }());
    ASSERT_TRUE(written.has_value());
    if (c.reads) {
      EXPECT_TRUE(written->has_value()) << written->error().message();
      EXPECT_EQ(received, 64u * (4096 + 4)) << read_error;
    } else {
      ASSERT_FALSE(written->has_value());
      EXPECT_EQ(written->error().kind(), platform::ErrorKind::Timeout);
    }
  }
}
