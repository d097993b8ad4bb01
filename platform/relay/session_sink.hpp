#pragma once
// The outgoing side of one session: a queue of relay messages drained by one
// writer task. Anyone may queue (the session itself, broadcasts from other
// sessions); nobody but the writer waits on the transport.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/relay/transport.hpp"
#include "platform/relay/wait_list.hpp"

namespace platform::relay {

class SessionSink {
 public:
  explicit SessionSink(std::size_t max_queued_bytes) : max_bytes_(max_queued_bytes) {}

  // Queues one text message. Past the byte bound the session is cut off
  // (the message is dropped, false is returned), so a client that does not
  // read cannot make the relay hold its backlog without bound.
  bool push(std::string text);
  // push() for each message in order, under one lock and with one wake-up.
  bool push_all(std::vector<std::string>& texts);

  // Waits until at most `bytes` are queued (or the sink ended): the
  // back-pressure for a session's own bulk sends such as stored events.
  asio::awaitable<void> wait_below(std::size_t bytes);

  // Drains the queue into the transport until close() or cut_off(); aborts
  // the transport when cut off or when a write fails.
  asio::awaitable<void> run_writer(MessageTransport& transport);

  // The writer sends what is queued and then ends.
  void close();
  // The writer ends at once and the connection is dropped.
  void cut_off();
  bool is_cut_off() const;
  // Waits until run_writer returned.
  asio::awaitable<void> wait_writer_done();

 private:
  std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t bytes_ = 0;          // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  bool cut_ = false;               // guarded by mu_
  bool writer_done_ = false;       // guarded by mu_
  WaitList writer_wait_;
  WaitList space_wait_;
  WaitList done_wait_;
};

}  // namespace platform::relay
