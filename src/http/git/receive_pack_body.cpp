#include "src/http/git/receive_pack_body.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>

#include "src/git/protocol/pkt_line.hpp"
#include "src/http/time_limits.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
using platform::ErrorKind;

namespace {

// How a write to git ended: all of it taken; git closed its input (EPIPE);
// another failure; git took none of it for the body's bound; the client
// went (or its body broke off) while git did not take it.
enum class Wrote { Ok, Stopped, Failed, Stalled, ClientGone };

// How often a write that git does not take looks whether the client is
// still there.
constexpr std::chrono::milliseconds kClientWatch{250};
// After how long without a byte taken the client's body is read on ahead of
// git, and how much of it may be held so.
constexpr std::chrono::seconds kReadAheadAfter{1};
constexpr std::size_t kReadAheadMax = 16u << 20;
// How long git may take to take a byte more of what a client that went had
// sent: a git that is only slow takes some at once; one that takes none is
// stuck, and the push ends.
constexpr std::chrono::seconds kGoneGrace{2};

// The body's chunks as the feed takes them: from the client, or from what
// was read ahead of git while git took nothing.
class BodyReader {
 public:
  explicit BodyReader(http::ByteStream* rest) : rest_(rest) {}

  bool has_body() const { return rest_ != nullptr; }
  bool broken() const { return broken_.has_value(); }
  const platform::Error& why_broken() const { return *broken_; }

  // The next chunk; nothing at the body's end, or once it broke off (why:
  // why_broken).
  asio::awaitable<std::optional<std::string>> next() {
    if (!ahead_.empty()) {
      std::string chunk = std::move(ahead_.front());
      ahead_.pop_front();
      held_ -= chunk.size();
      co_return chunk;
    }
    if (ended_ || broken_) co_return std::nullopt;
    co_return co_await read();
  }

  // The client is seen to have gone without reading: its reset, or its end
  // (what it sent before may still wait to be read).
  bool client_gone() const { return rest_ && !ended_ && rest_->peer_gone(); }

  // Reads one chunk more of the body into what is held, while there is
  // room and the body goes on (waiting for the client as any read of the
  // body does). False when nothing more can be read ahead.
  asio::awaitable<bool> read_ahead() {
    if (!rest_ || ended_ || broken_ || held_ >= kReadAheadMax) co_return false;
    auto chunk = co_await read();
    if (!chunk) co_return false;
    held_ += chunk->size();
    ahead_.push_back(std::move(*chunk));
    co_return true;
  }

 private:
  asio::awaitable<std::optional<std::string>> read() {
    auto chunk = co_await rest_->next();
    if (!chunk) {
      broken_ = chunk.error();
      co_return std::nullopt;
    }
    if (!*chunk) ended_ = true;
    co_return std::move(*chunk);
  }

  http::ByteStream* rest_;
  std::deque<std::string> ahead_;
  std::size_t held_ = 0;
  bool ended_ = false;
  std::optional<platform::Error> broken_;
};

// `first` then `second`, written as git takes them. git must take some of
// it within the body's bound (time_limits::body_idle), as a client must send
// some: a git that takes nothing (stuck, or stopped) ends the push as a
// silent body does. While git takes nothing, the client is watched: once it
// is seen to go (its reset or end), or after kReadAheadAfter, the body is
// read on ahead of git (at most kReadAheadMax of it held) until its end,
// its break or git taking again, because a client killed with its pack
// still on its way shows its end only behind what it had sent. A body that
// broke off so leaves git kGoneGrace to take a byte more of what came; a
// whole pack still lands when git takes it. `in` is non-blocking. Call it
// on a strand (the connection's own).
asio::awaitable<Wrote> write_chunk(platform::process::Pipe& in, std::string_view first, boost::system::error_code& ec,
                                   std::string_view second, BodyReader& body) {
  namespace ax = asio::experimental;
  auto consume = [&](std::size_t n) {
    const std::size_t from_first = std::min(n, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(n - from_first);
  };
  auto buffers = [&] {
    return std::array<asio::const_buffer, 2>{asio::buffer(first.data(), first.size()),
                                             asio::buffer(second.data(), second.size())};
  };
  // A write that does not wait: the bytes git took (none when the pipe is
  // full), or the write's end.
  auto try_write = [&]() -> std::optional<Wrote> {
    consume(in.write_some(buffers(), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec == asio::error::broken_pipe) return Wrote::Stopped;
    if (ec) return Wrote::Failed;
    return std::nullopt;
  };
  // The common case: the pipe has room, and the write needs no timer.
  if (auto ended = try_write()) co_return *ended;
  const auto idle = http::time_limits::body_idle();
  auto taken = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!first.empty() || !second.empty()) {
    const auto bound = body.broken() ? std::min<std::chrono::steady_clock::duration>(idle, kGoneGrace) : idle;
    timer.expires_at(std::min(taken + bound, std::chrono::steady_clock::now() + kClientWatch));
    // Both results are kept: a write that completed as the timer fired
    // still counts its bytes.
    auto [order, wec, n, tec] = co_await ax::make_parallel_group(in.async_write_some(buffers(), asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                                    .async_wait(ax::wait_for_one(), asio::use_awaitable);
    (void)tec;
    consume(n);
    if (n > 0) taken = std::chrono::steady_clock::now();
    if (wec && wec != asio::error::operation_aborted) {
      ec = wec;
      co_return wec == asio::error::broken_pipe ? Wrote::Stopped : Wrote::Failed;
    }
    if (n > 0 || order[0] == 0) continue;
    const auto waited = std::chrono::steady_clock::now() - taken;
    if (waited >= bound) co_return body.broken() ? Wrote::ClientGone : Wrote::Stalled;
    if (waited < kReadAheadAfter && !body.client_gone()) continue;
    while (co_await body.read_ahead()) {
      const std::size_t before = first.size() + second.size();
      if (auto ended = try_write()) co_return *ended;
      if (first.size() + second.size() != before) {
        taken = std::chrono::steady_clock::now();
        break;
      }
    }
  }
  co_return Wrote::Ok;
}

// Where a pack's 12-byte header ends after the command section at the
// start of `head`; none when `head` holds no whole section.
std::optional<std::size_t> pack_header_end(std::string_view head) {
  protocol::LeadingPacketsScan scan;
  auto commands = scan.end(head);
  if (!commands) return std::nullopt;
  return *commands + 12;
}

}  // namespace

asio::awaitable<platform::Result<FedInput>> feed_receive_pack_input(platform::process::Pipe& in, std::string head,
                                                                    http::ByteStream* rest, BeforeInputEnd before_end) {
  FedInput fed;
  boost::system::error_code ec;
  in.non_blocking(true, ec);
  if (ec) co_return platform::fail("write to git receive-pack: " + ec.message(), ErrorKind::Io);
  auto close = [&in] {
    boost::system::error_code ignored;
    in.close(ignored);
  };
  BodyReader body(rest);
  // With before_end, git gets at once all the body but its last byte read
  // so far (and always the commands and the pack's header, so that it
  // starts on the pack); that byte waits for the next chunk, or the end.
  const std::size_t through = before_end ? pack_header_end(head).value_or(0) : 0;
  std::size_t sent = 0;
  std::string held;  // at most one byte
  auto pass = [&](std::string_view data) -> asio::awaitable<Wrote> {
    if (!before_end || sent + held.size() + data.size() <= through) {
      auto wrote = co_await write_chunk(in, held, ec, data, body);
      sent += held.size() + data.size();
      held.clear();
      co_return wrote;
    }
    auto wrote = co_await write_chunk(in, held, ec, data.substr(0, data.size() - 1), body);
    sent += held.size() + data.size() - 1;
    held.assign(data.substr(data.size() - 1));
    co_return wrote;
  };
  Wrote wrote = co_await pass(head);
  while (wrote == Wrote::Ok && body.has_body()) {
    auto chunk = co_await body.next();
    if (!chunk) break;
    wrote = co_await pass(*chunk);
  }
  // A body that broke off after its pack still ends the push in git, so
  // the check comes before that last byte too.
  if (wrote == Wrote::Ok && !held.empty()) {
    if (!co_await before_end()) {
      close();
      co_return platform::fail(platform::Error("push refused at its end", ErrorKind::Closed));
    }
    wrote = co_await write_chunk(in, held, ec, {}, body);
  }
  close();
  if (body.broken()) {
    // Why the body broke off, and whether it went over a limit.
    const bool refused = body.why_broken().kind() == http::kBodyTooLarge;
    std::string why = refused ? "push body refused" : "push client disconnected";
    co_return platform::fail(platform::Error(body.why_broken().display(), ErrorKind::Closed).context(std::move(why)));
  }
  if (wrote == Wrote::Stalled) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(http::time_limits::body_idle());
    co_return platform::fail(
        platform::Error("git took no byte of the request body for " + std::to_string(waited.count()) + " ms",
                        ErrorKind::Closed)
            .context("push stalled"));
  }
  if (wrote == Wrote::ClientGone)
    co_return platform::fail(platform::Error("the client closed its connection while git took nothing",
                                             ErrorKind::Closed)
                                 .context("push client disconnected"));
  if (wrote == Wrote::Failed) co_return platform::fail("write to git receive-pack: " + ec.message(), ErrorKind::Io);
  fed.git_stopped_reading = wrote == Wrote::Stopped;
  co_return fed;
}

asio::awaitable<platform::Result<std::string>> read_command_section(http::ByteStream& body, std::size_t max) {
  std::string head;
  protocol::LeadingPacketsScan scan;
  while (!scan.end(head)) {
    if (head.size() > max)
      co_return platform::fail("push command section is larger than " + std::to_string(max) + " bytes",
                               http::kBodyTooLarge);
    auto chunk = co_await body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    head += **chunk;
  }
  co_return head;
}

}  // namespace vesk::git::handlers
