#pragma once
// A blocking WebSocket client of the running server for integration tests,
// with a read deadline so a silent server fails the test instead of hanging
// it. No compression is offered. The Beast stream lives in relay_client.cpp,
// built once rather than in every test file that talks to a server.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace vesk::testing {

class RelayClient {
 public:
  // A read timeout of 0 sets none. A socket with a timeout fails a read that
  // a signal interrupts (EINTR) instead of restarting it, so a client that
  // reads for long under load is better off with none and the test's own
  // time limit.
  explicit RelayClient(unsigned short port, const std::string& path = "/", int read_timeout_secs = 20);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  void send(const std::string& text);

  // Sends a close frame and waits for the server's.
  void close();

  // Ends the TCP connection without a WebSocket close frame, as a phone that
  // loses its link does; with `reset`, by an RST instead of a FIN.
  void drop(bool reset = false);

  // Sends a text frame without the mask every client frame must carry: a
  // protocol error of the client's.
  void send_unmasked(const std::string& text);

  // Reads on until the server ends the connection: whether it did so before
  // the read timeout.
  bool ended_by_server();

  boost::json::array recv();

  // The OK answer to one EVENT: (accepted, message).
  std::pair<bool, std::string> publish(const platform::nostr::Event& event);

  // Answers the AUTH challenge a private relay sends first, as `keys`, for
  // the relay address `relay_url`: (accepted, message) of the OK.
  std::pair<bool, std::string> authenticate(const platform::nostr::Keys& keys, const std::string& relay_url);

  // The events one REQ returns before its EOSE; the subscription is closed.
  std::vector<boost::json::object> query(const std::string& filter);

  // The ids of query(filter), in the order served.
  std::vector<std::string> ids(const std::string& filter);

 private:
  struct Connection;
  std::unique_ptr<Connection> c_;
  int sub_ = 0;
};

}  // namespace vesk::testing
