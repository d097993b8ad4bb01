/*
 * Turns a channel of body frames into the body of an HTTP response and gives the producing task
 * its helpers. The task that owns git sends frames, and the connection pulls them through the
 * stream's next calls, which join what is already waiting into one larger chunk. An error met
 * while joining is kept for the following call, so the bytes before it are delivered first. The
 * producer learns that the connection has gone from a failed send or by polling the channel.
 */
#include "src/http/git/streaming.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/log.hpp"

namespace vesk::git::handlers {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

class ChannelBody final : public http::ByteStream {
 public:
  explicit ChannelBody(FrameReceiver rx) : rx_(std::move(rx)) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override { return next_until(std::nullopt); }
  asio::awaitable<platform::Result<std::optional<std::string>>> next_within(
      std::chrono::steady_clock::duration wait) override {
    return next_until(std::chrono::steady_clock::now() + wait);
  }

 private:
  asio::awaitable<platform::Result<std::optional<std::string>>> next_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string out;
    if (pending_) {
      auto frame = std::move(*pending_);
      pending_.reset();
      if (!frame) co_return std::unexpected(std::move(frame.error()));
      out = std::move(*frame);
    }
    // Empty frames are passed over, so a chunk handed out holds at least one byte and the end of
    // the body is told by nullopt alone. The deadline was fixed by the caller, so skipped frames
    // do not prolong the wait.
    while (out.empty()) {
      std::optional<BodyFrame> frame;
      if (deadline) {
        auto got = co_await rx_.recv_until(*deadline);
        if (!got && got.error().kind() == platform::ErrorKind::Timeout)
          co_return platform::fail("no response bytes yet", platform::ErrorKind::Timeout);
        if (got) frame = std::move(*got);
      } else {
        frame = co_await rx_.recv();
      }
      if (!frame) co_return std::optional<std::string>{};
      if (!*frame) co_return std::unexpected(std::move(frame->error()));
      out = std::move(**frame);
    }
    // Frames already waiting go out with this one: one HTTP chunk and one
    // socket write for them all instead of one each.
    while (out.size() < kCoalesceBytes) {
      auto more = rx_.try_recv();
      if (!more) break;
      if (!*more) {
        pending_ = std::move(*more);
        break;
      }
      out.append(**more);
    }
    co_return std::optional<std::string>(std::move(out));
  }

  // Tested before a frame is added, so it is a threshold and not a cap: with 262143 bytes in hand,
  // a waiting frame of 65536 is still joined and the chunk goes out with 327679.
  static constexpr std::size_t kCoalesceBytes = 256 * 1024;
  FrameReceiver rx_;
  std::optional<BodyFrame> pending_;  // an error seen while coalescing, delivered next
};

}  // namespace

http::Response streaming_response(protocol::GitService service, FrameReceiver rx) {
  http::Response r;
  r.status = bhttp::status::ok;
  r.headers.set(bhttp::field::content_type, protocol::result_content_type(service));
  r.headers.set(bhttp::field::cache_control, "no-cache");
  r.stream = std::make_shared<ChannelBody>(std::move(rx));
  return r;
}

asio::awaitable<platform::Result<void>> send_body_bytes(const FrameSender& tx, std::string bytes) {
  co_return co_await tx.send(BodyFrame(std::move(bytes)));
}

asio::awaitable<void> response_closed(const FrameSender& tx) {
  constexpr std::chrono::milliseconds kClosePoll{50};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!tx.is_closed()) {
    timer.expires_after(kClosePoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::string> read_stderr_to_end(platform::process::Pipe pipe) {
  std::string out;
  std::array<char, 8192> buf;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is looked at, so the text read so far survives a failed read.
    out.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      VESK_LOG_WARN("vesk_quorl::git", "Failed to read git subprocess stderr: " + ec.message());
      break;
    }
  }
  co_return out;
}

}  // namespace vesk::git::handlers
