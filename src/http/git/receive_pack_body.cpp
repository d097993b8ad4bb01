#include "src/http/git/receive_pack_body.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

#include "src/git/protocol/pkt_line.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
using platform::ErrorKind;

namespace {

enum class Wrote { Ok, Stopped, Failed };

// `first` then `second`, in one write.
asio::awaitable<Wrote> write_chunk(platform::process::Pipe& in, std::string_view first, boost::system::error_code& ec,
                                   std::string_view second = {}) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  co_await asio::async_write(in, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Wrote::Ok;
  if (ec == asio::error::broken_pipe) co_return Wrote::Stopped;
  co_return Wrote::Failed;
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
  auto close = [&in] {
    boost::system::error_code ignored;
    in.close(ignored);
  };
  // With before_end, git gets at once all the body but its last byte read
  // so far (and always the commands and the pack's header, so that it
  // starts on the pack); that byte waits for the next chunk, or the end.
  const std::size_t through = before_end ? pack_header_end(head).value_or(0) : 0;
  std::size_t sent = 0;
  std::string held;  // at most one byte
  auto pass = [&](std::string_view data) -> asio::awaitable<Wrote> {
    if (!before_end || sent + held.size() + data.size() <= through) {
      auto wrote = co_await write_chunk(in, held, ec, data);
      sent += held.size() + data.size();
      held.clear();
      co_return wrote;
    }
    auto wrote = co_await write_chunk(in, held, ec, data.substr(0, data.size() - 1));
    sent += held.size() + data.size() - 1;
    held.assign(data.substr(data.size() - 1));
    co_return wrote;
  };
  Wrote wrote = co_await pass(head);
  // Why the body broke off, and whether it went over a limit.
  std::optional<std::string> broken;
  bool refused = false;
  while (wrote == Wrote::Ok && rest) {
    auto chunk = co_await rest->next();
    if (!chunk) {
      refused = chunk.error().kind() == http::kBodyTooLarge;
      broken = chunk.error().display();
      break;
    }
    if (!*chunk) break;
    wrote = co_await pass(**chunk);
  }
  // A body that broke off after its pack still ends the push in git, so
  // the check comes before that last byte too.
  if (wrote == Wrote::Ok && !held.empty()) {
    if (!co_await before_end()) {
      close();
      co_return platform::fail(platform::Error("push refused at its end", ErrorKind::Closed));
    }
    wrote = co_await write_chunk(in, held, ec);
  }
  close();
  if (broken) {
    std::string why = refused ? "push body refused" : "push client disconnected";
    co_return platform::fail(platform::Error(std::move(*broken), ErrorKind::Closed).context(std::move(why)));
  }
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
