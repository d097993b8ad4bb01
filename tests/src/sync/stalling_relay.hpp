/*
 * The test keeps a StallingRelay and hands its transport() to the code under test; each connection
 * made through it shares the same flag and the same Notify. Setting `stalled` blocks later sends,
 * and notifying `release` lets the waiting ones go.
 */
#pragma once
// A relay transport that takes the connection and then stops reading: once
// `stalled` is set, every send waits until the test lets it go, as a peer
// that stopped answering (SIGSTOP) holds up whoever writes to it.
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "platform/async/notify.hpp"
#include "platform/pool/transport.hpp"

namespace stalling_relay {

namespace asio = boost::asio;
namespace pa = platform::async;

struct StallingRelay {
  // Shared ownership lets connections outlive this struct; the atomic lets a test set the flag
  // from another thread.
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<pa::Notify> release = std::make_shared<pa::Notify>();

  struct Connection final : platform::pool::WsConnection {
    Connection(asio::any_io_executor ex, std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<pa::Notify> r)
        : strand(asio::make_strand(ex)), stalled(std::move(s)), release(std::move(r)) {}
    asio::any_io_executor executor() override { return strand; }
    asio::awaitable<platform::Result<void>> send(platform::pool::WsMessage) override {
      // The flag is read once per send, so clearing it doesn't wake a send already waiting; only
      // `release` does. The message is dropped and success reported.
      if (stalled->load()) co_await release->notified();
      co_return platform::Result<void>{};
    }
    asio::awaitable<platform::Result<std::optional<platform::pool::WsMessage>>> receive() override {
      // Waits whether or not `stalled` is set: no message ever arrives, and a release ends the
      // connection as closed.
      co_await release->notified();
      co_return platform::fail("the stalled relay went away", platform::ErrorKind::Closed);
    }
    std::optional<platform::pool::CloseFrame> closed_by_peer() const override { return std::nullopt; }
    // Wakes the waiters of every connection sharing this Notify, not just this one's.
    void abort() override { release->notify_all(); }
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<std::atomic<bool>> stalled;
    std::shared_ptr<pa::Notify> release;
  };
  struct Transport final : platform::pool::Transport {
    Transport(std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<pa::Notify> r)
        : stalled(std::move(s)), release(std::move(r)) {}
    bool support_ping() const override { return false; }
    asio::awaitable<platform::Result<std::unique_ptr<platform::pool::WsConnection>>> connect(
        asio::any_io_executor ex, const platform::pool::WsUrl&, const platform::pool::ConnectOptions&) override {
      std::unique_ptr<platform::pool::WsConnection> c = std::make_unique<Connection>(ex, stalled, release);
      co_return c;
    }
    std::shared_ptr<std::atomic<bool>> stalled;
    std::shared_ptr<pa::Notify> release;
  };
  std::shared_ptr<platform::pool::Transport> transport() { return std::make_shared<Transport>(stalled, release); }
};

}  // namespace stalling_relay
