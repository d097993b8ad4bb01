#include "platform/relay/websocket_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>

#include "platform/base/log_targets.hpp"

namespace platform::relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;

// The frame buffer an idle connection keeps between runs.
constexpr std::size_t kKeptFrameBuffer = 64 * 1024;
using asio::use_awaitable;

// Texts of the routine ways a peer ends a connection, in the words the log
// filter expects.
std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout ||
      ec == asio::error::broken_pipe)
    return std::string(log::kRoutineDisconnectReset);
  return "WebSocket protocol error: " + ec.message();
}

class WebSocketTransport final : public MessageTransport {
 public:
  WebSocketTransport(WebSocketStream ws, WebSocketSettings settings)
      : ws_(std::move(ws)), settings_(settings), write_timer_(ws_.get_executor()) {
    // The size limit is applied while reading so that an oversized message
    // can be skipped without ending the connection.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    // Beast's own handshake and idle timers: none while serving; the TCP
    // stream's expiry is switched off so a quiet subscriber is not dropped.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(),
                                                   false});
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<Result<std::optional<Message>>> read() override {
    Message m;
    buf_.clear();
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf_, settings_.read_buffer_size, as_tuple(use_awaitable));
      if (ec == websocket::error::closed) co_return std::optional<Message>();
      if (ec) co_return fail(describe(ec), ErrorKind::Io);
      if (!m.oversized) {
        if (m.data.size() + n > settings_.max_message_size) {
          m.oversized = true;
          m.data.clear();
          m.data.shrink_to_fit();
        } else {
          auto data = buf_.data();
          m.data.append(static_cast<const char*>(data.data()), n);
        }
      }
      buf_.consume(n);
      if (ws_.is_message_done()) break;
    }
    // An idle connection should not keep a large message's buffer.
    if (buf_.capacity() > settings_.read_buffer_size) buf_.shrink_to_fit();
    m.binary = ws_.got_binary();
    co_return std::optional<Message>(std::move(m));
  }

  asio::awaitable<Result<void>> write(Message message) override {
    ws_.binary(message.binary);
    begin_writes();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data), as_tuple(use_awaitable));
    (void)n;
    co_return end_writes(ec);
  }

  // The run goes out as frames built here, all of it handed to the socket
  // at once and written in as few system calls as the socket takes, under
  // one guard timer. No cork: each write is already large, and a corked
  // socket stalls on a receive window smaller than a segment.
  asio::awaitable<Result<void>> write_texts(std::vector<std::string> texts) override {
    begin_writes();
    co_await ws_.next_layer().acquire_raw();
    boost::system::error_code ec;
    if (!ws_.is_open()) {
      // The close handshake has begun: as a write of Beast's would, fail.
      ec = websocket::error::closed;
    } else {
      std::size_t bytes = 0;
      for (const auto& text : texts) bytes += FrameStream::text_frame_size(text.size());
      frames_.clear();
      frames_.reserve(bytes);
      for (const auto& text : texts) FrameStream::append_text_frame(frames_, text);
      // Every partial write is progress for the guard timer, so a slow
      // reader is judged by whether it reads, not by the size of the run.
      std::size_t done = 0;
      while (done < frames_.size() && !ec) {
        auto rest = asio::buffer(frames_.data() + done, frames_.size() - done);
        auto [wec, n] = co_await ws_.next_layer().next_layer().async_write_some(rest, as_tuple(use_awaitable));
        done += n;
        ++progress_;
        ec = wec;
      }
      // A run's buffer is kept for the next one, but not a large one.
      if (frames_.capacity() > kKeptFrameBuffer) std::string().swap(frames_);
    }
    ws_.next_layer().release_raw();
    co_return end_writes(ec);
  }

  asio::awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
    (void)ec;
  }

  // The stream's own expiry would also cut a pending read, so a separate
  // timer guards writes: when a write makes no progress for the timeout, the
  // socket is closed.
  void begin_writes() {
    const std::uint64_t gen = ++write_gen_;
    write_timed_out_ = false;
    if (settings_.write_timeout.count() > 0) arm_write_timer(gen, progress_);
  }
  void arm_write_timer(std::uint64_t gen, std::uint64_t seen) {
    write_timer_.expires_after(settings_.write_timeout);
    write_timer_.async_wait([this, gen, seen](boost::system::error_code tec) {
      if (tec || gen != write_gen_) return;
      if (progress_ != seen) {
        arm_write_timer(gen, progress_);
        return;
      }
      write_timed_out_ = true;
      abort();
    });
  }
  Result<void> end_writes(const boost::system::error_code& ec) {
    ++write_gen_;
    write_timer_.cancel();
    if (write_timed_out_) return fail("WebSocket protocol error: write timed out", ErrorKind::Timeout);
    if (ec) return fail(describe(ec), ErrorKind::Io);
    return Result<void>{};
  }
  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  WebSocketStream ws_;
  WebSocketSettings settings_;
  beast::flat_buffer buf_;
  std::string frames_;  // the run being written by write_texts
  asio::steady_timer write_timer_;
  std::uint64_t write_gen_ = 0;  // which write the armed timer belongs to
  std::uint64_t progress_ = 0;   // messages written, seen by the guard timer
  bool write_timed_out_ = false;
};

}  // namespace

std::unique_ptr<MessageTransport> make_websocket_transport(WebSocketStream ws, WebSocketSettings settings) {
  return std::make_unique<WebSocketTransport>(std::move(ws), settings);
}

}  // namespace platform::relay
