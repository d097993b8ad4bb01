#pragma once
// The message transport that relay sessions run over. A WebSocket connection,
// the private-mode bridge and the in-process pipe of the sync engine's
// self-subscription all present the same small interface, so one session
// implementation serves every kind of client.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::relay {

namespace asio = boost::asio;

struct Message {
  std::string data;
  bool binary = false;
  // The message exceeded the transport's size limit; its payload was
  // discarded, and `data` is empty. The connection is still usable.
  bool oversized = false;
};

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;

  // The executor the transport's operations must run on (one strand per
  // connection).
  virtual asio::any_io_executor executor() = 0;

  // The next complete message, or nothing when the peer ended the
  // connection with a close handshake. At most one read is outstanding.
  virtual asio::awaitable<Result<std::optional<Message>>> read() = 0;

  // Sends one message and waits until the transport has taken it (for a
  // socket: written; for the in-process pipe: buffered within its bound).
  // At most one write is outstanding; it may overlap a read.
  virtual asio::awaitable<Result<void>> write(Message message) = 0;

  // Sends text messages in order, as that many write() calls would; a
  // transport may hand them to the network together.
  virtual asio::awaitable<Result<void>> write_texts(std::vector<std::string> texts) {
    for (auto& text : texts) {
      Message message{std::move(text), false, false};
      auto r = co_await write(std::move(message));
      if (!r) co_return r;
    }
    co_return Result<void>{};
  }

  // Starts a close handshake (best effort; errors are ignored).
  virtual asio::awaitable<void> close() = 0;

  // Ends the connection at once, without a handshake; pending operations
  // fail. Safe to call from the transport's executor only.
  virtual void abort() = 0;
};

}  // namespace platform::relay
