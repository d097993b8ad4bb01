#include "src/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>

#include <csignal>

#include "platform/async/unstranded.hpp"
#include "platform/base/log.hpp"
#include "src/http/endpoint_text.hpp"

namespace vesk::http {

using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::http";

// Sockets must not leak into the git children the server spawns.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Failures that concern one pending connection or a passing shortage of
// resources; the listener itself is still good.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::string networks_text(const std::vector<vesk::config::IpNetwork>& nets) {
  std::string out = "[";
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (i) out += ", ";
    out += nets[i].to_string();
  }
  return out + "]";
}

}  // namespace

asio::awaitable<platform::Result<void>> run_server_on_listener(tcp::acceptor listener,
                                                               std::shared_ptr<const FrontDoor> door) {
  // A peer that disappears mid-write must cost an error value, not the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  set_cloexec(listener.native_handle());

  boost::system::error_code lec;
  const tcp::endpoint local = listener.local_endpoint(lec);
  if (lec) co_return platform::fail("failed to read the listener's local address: " + lec.message(), platform::ErrorKind::Io);
  VESK_LOG_INFO(kTarget, fmt::format("Starting HTTP server on {}", endpoint_text(local)));
  VESK_LOG_INFO(kTarget, fmt::format("Relay name: {}", door->settings.relay_name));
  VESK_LOG_INFO(kTarget, fmt::format("Public service: {}", door->settings.service_address));
  if (!door->settings.trusted_proxy_cidrs.empty())
    VESK_LOG_INFO(kTarget, "Trusted proxy client IP resolution enabled",
                  field("trusted_proxy_cidrs", networks_text(door->settings.trusted_proxy_cidrs)));

  auto ex = co_await asio::this_coro::executor;
  const asio::any_io_executor conn_ex = platform::async::unstranded(ex);
  asio::steady_timer pause(ex);
  for (;;) {
    // Each connection on a strand of its own over the threads: this loop
    // runs on a strand too, and strands made on it would serialise every
    // connection with each other.
    auto connection_strand = asio::make_strand(conn_ex);
    auto [ec, socket] = co_await listener.async_accept(connection_strand, as_tuple(use_awaitable));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (!is_transient_accept_error(ec))
        co_return platform::fail("failed to accept a connection: " + ec.message(), platform::ErrorKind::Io);
      // Out of descriptors and the like: a connection may close and free
      // one soon, so wait a little instead of spinning or giving up.
      VESK_LOG_WARN(kTarget, "Failed to accept connection; retrying", field("error", ec.message()));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    set_cloexec(socket.native_handle());
    boost::system::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    boost::system::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    if (nec || pec) {
      VESK_LOG_WARN(kTarget, "Could not disable Nagle for client socket", field("peer", endpoint_text(peer)),
                    field("error", (nec ? nec : pec).message()));
      boost::system::error_code cec;
      socket.close(cec);
      continue;
    }
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex, serve_connection(std::move(socket), door), asio::detached);
  }
}

}  // namespace vesk::http
