/*
 * Sends one progress line per period into the response channel from a coroutine on a strand of its
 * own, until a send fails or the task is cancelled. The handle shares one State with the abort it
 * posts; the cancellation is emitted on that strand, and stop also waits for the completion
 * handler to report the end. A handle that was moved from or stopped holds no State, so aborting
 * or stopping it does nothing.
 */
#include "src/http/git/push/receive_pack_keepalive.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/oneshot.hpp"
#include "src/git/protocol/pkt_line.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace pa = platform::async;

struct ReceivePackKeepalive::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::optional<pa::OneshotReceiver<bool>> ended;
};

std::string receive_pack_keepalive_pktline() {
  // The hex escape ends at Q, which is no hex digit; a text starting with 0-9 or A-F would be
  // swallowed into it. The length prefix counts itself: 4 + 1 + 29 = 34, hex 0022.
  return protocol::PktLine::data("\x02QUORL is finalizing the push\n").encode();
}

namespace {

asio::awaitable<void> keepalive_loop(FrameSender tx, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick of the interval completes at once; lines start one
  // period later.
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (!co_await send_body_bytes(tx, receive_pack_keepalive_pktline())) co_return;
    // Ticks missed while the client was slow are skipped, not caught up.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // With a period of 5 s, a line due at 5 s whose send ends at 17 s gives next = 10 s, already
    // past, so the next line is due at 22 s.
    if (next <= now) next = now + period;
  }
}

}  // namespace

ReceivePackKeepalive ReceivePackKeepalive::spawn(asio::any_io_executor ex, FrameSender tx,
                                                 std::chrono::steady_clock::duration period) {
  auto s = std::make_shared<State>(std::move(ex));
  auto [done_tx, done_rx] = pa::oneshot<bool>();
  s->ended.emplace(std::move(done_rx));
  // Runs however the loop ends, cancellation by exception included, so stop cannot miss the end.
  // The shared pointer keeps the lambda copyable and lets its const call operator use the sender.
  auto on_end = [done = std::make_shared<pa::OneshotSender<bool>>(std::move(done_tx))](std::exception_ptr) {
    (void)done->send(true);
  };
  asio::co_spawn(s->strand, keepalive_loop(std::move(tx), period),
                 asio::bind_cancellation_slot(s->signal.slot(), std::move(on_end)));
  return ReceivePackKeepalive(std::move(s));
}

ReceivePackKeepalive& ReceivePackKeepalive::operator=(ReceivePackKeepalive&& o) noexcept {
  if (this != &o) {
    // The task held so far must be told to end before its State is replaced, or its loop would go
    // on sending with no handle left to stop it.
    abort();
    s_ = std::move(o.s_);
  }
  return *this;
}

ReceivePackKeepalive::~ReceivePackKeepalive() { abort(); }

void ReceivePackKeepalive::abort() {
  if (!s_) return;
  auto s = s_;
  // The posted handler holds its own reference to State, so the destructor can return before the
  // signal is emitted.
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> ReceivePackKeepalive::stop() {
  if (!s_) co_return;
  abort();
  // Emptied only after abort, which needs s_; the destructor then posts no second abort.
  auto s = std::exchange(s_, nullptr);
  if (s->ended) (void)co_await s->ended->recv();
}

}  // namespace vesk::git::handlers
