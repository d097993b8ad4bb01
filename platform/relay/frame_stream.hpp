#pragma once
// The next layer of the relay's server-side WebSockets: a TCP stream on
// which the transport may also write frames it built itself, many messages
// in one socket write, while Beast keeps writing its own frames (pongs,
// close replies) through the same stream.
//
// Writing a few hundred stored events one Beast write at a time cost more
// CPU than reading them from the store: every message was a composed
// operation, a strand hop and a system call. Beast writes one message per
// call, so the transport frames a run of messages itself; this layer keeps
// those bytes and Beast's from interleaving. Everything runs on the stream's
// strand, so the state needs no lock.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform::relay {

class FrameStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  template <class... Args>
  explicit FrameStream(Args&&... args) : next_(std::forward<Args>(args)...), state_(std::make_shared<State>()) {}
  FrameStream(FrameStream&&) = default;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes. One is outstanding at a time (Beast serialises its own
  // writes); while frames of the transport are being written it waits.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          state_->beast_writing = true;
          if (state_->raw_writing) {
            using Handler = std::decay_t<decltype(handler)>;
            state_->deferred = std::make_unique<Deferred<Buffers, Handler>>(this, b, std::move(handler));
            return;
          }
          issue(b, std::move(handler));
        },
        token, buffers);
  }

  // Claims the stream for frames of the transport: waits while a write of
  // Beast is under way, then holds Beast's writes back until release_raw().
  // Between two writes of one Beast frame the stream is never claimed: the
  // claim is checked only once Beast's handler has returned without
  // starting another write.
  boost::asio::awaitable<void> acquire_raw() {
    while (state_->beast_writing) {
      boost::asio::steady_timer wake(next_.get_executor(), std::chrono::steady_clock::time_point::max());
      state_->raw_wake = &wake;
      boost::system::error_code ec;
      co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      state_->raw_wake = nullptr;
    }
    state_->raw_writing = true;
  }

  // Lets Beast write again, starting the write it was held on.
  void release_raw() {
    state_->raw_writing = false;
    if (auto d = std::move(state_->deferred)) d->start();
  }

  // Appends one unmasked, unfragmented text frame of `payload`: what a
  // server sends for a text message with automatic fragmentation off.
  static void append_text_frame(std::string& out, std::string_view payload) {
    const std::size_t n = payload.size();
    out.push_back(static_cast<char>(0x81));  // FIN, text
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>((n >> 8) & 0xff));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    out.append(payload);
  }
  static std::size_t text_frame_size(std::size_t n) { return n + (n < 126 ? 2 : n <= 0xffff ? 4 : 10); }

 private:
  // What the completions of Beast's writes touch: it outlives the stream
  // should a completion run after the stream was destroyed.
  struct DeferredBase {
    virtual ~DeferredBase() = default;
    virtual void start() = 0;
  };
  struct State {
    bool beast_writing = false;
    bool raw_writing = false;
    boost::asio::steady_timer* raw_wake = nullptr;  // the waiting acquire_raw()
    std::unique_ptr<DeferredBase> deferred;         // Beast's write held back
  };

  template <class Buffers, class Handler>
  struct Deferred final : DeferredBase {
    Deferred(FrameStream* s, const Buffers& b, Handler h) : stream(s), buffers(b), handler(std::move(h)) {}
    void start() override { stream->issue(buffers, std::move(handler)); }
    FrameStream* stream;
    Buffers buffers;
    Handler handler;
  };

  template <class Buffers, class Handler>
  void issue(const Buffers& buffers, Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    auto done = [state = state_, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
      state->beast_writing = false;
      std::move(h)(ec, n);
      // The handler may have started Beast's next write already.
      if (!state->beast_writing && state->raw_wake) state->raw_wake->cancel();
    };
    next_.async_write_some(buffers, boost::asio::bind_executor(ex, std::move(done)));
  }

  next_layer_type next_;
  std::shared_ptr<State> state_;
};

// The close handshake's teardown is that of the TCP stream beneath.
inline void teardown(boost::beast::role_type role, FrameStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameStream& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace platform::relay
