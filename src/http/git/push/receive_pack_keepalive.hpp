#pragma once
// Progress lines on side-band channel 2 while a push is finalized after git
// has exited, so that a client (and the proxies in between) do not give up
// on a quiet connection before the report arrives.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "src/http/git/streaming.hpp"

namespace vesk::git::handlers {

// "0022", the byte 2 and "QUORL is finalizing the push\n".
std::string receive_pack_keepalive_pktline();

class ReceivePackKeepalive {
 public:
  // The first line leaves one full period after the start; missed ticks are
  // skipped. The task ends by itself when a send fails (client gone).
  static ReceivePackKeepalive spawn(boost::asio::any_io_executor ex, FrameSender tx,
                                    std::chrono::steady_clock::duration period);

  ReceivePackKeepalive(ReceivePackKeepalive&&) noexcept = default;
  ReceivePackKeepalive& operator=(ReceivePackKeepalive&&) noexcept;
  ReceivePackKeepalive(const ReceivePackKeepalive&) = delete;
  ReceivePackKeepalive& operator=(const ReceivePackKeepalive&) = delete;
  // Aborts the task without waiting for it.
  ~ReceivePackKeepalive();

  // Aborts the task and waits until it has ended: no line follows.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  explicit ReceivePackKeepalive(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void abort();
  std::shared_ptr<State> s_;
};

}  // namespace vesk::git::handlers
