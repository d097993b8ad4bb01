#include "src/http/git/receive_pack_body.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/git/protocol/pkt_line.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
using platform::ErrorKind;

namespace {

enum class Wrote { Ok, Stopped, Failed };

asio::awaitable<Wrote> write_chunk(platform::process::Pipe& in, std::string_view data, boost::system::error_code& ec) {
  co_await asio::async_write(in, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Wrote::Ok;
  if (ec == asio::error::broken_pipe) co_return Wrote::Stopped;
  co_return Wrote::Failed;
}

}  // namespace

asio::awaitable<platform::Result<FedInput>> feed_receive_pack_input(platform::process::Pipe& in, std::string head,
                                                                    http::ByteStream* rest) {
  FedInput fed;
  boost::system::error_code ec;
  auto close = [&in] {
    boost::system::error_code ignored;
    in.close(ignored);
  };
  Wrote wrote = co_await write_chunk(in, head, ec);
  while (wrote == Wrote::Ok && rest) {
    auto chunk = co_await rest->next();
    if (!chunk) {
      close();
      const bool refused = chunk.error().kind() == http::kBodyTooLarge;
      co_return platform::fail(platform::Error(chunk.error().display(), ErrorKind::Closed)
                                   .context(refused ? "push body refused" : "push client disconnected"));
    }
    if (!*chunk) break;
    wrote = co_await write_chunk(in, **chunk, ec);
  }
  close();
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
