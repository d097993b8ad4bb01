#pragma once
// A blocking WebSocket client of the running server for integration tests,
// with a read deadline so a silent server fails the test instead of hanging
// it. No compression is offered.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace vesk::testing {

class RelayClient {
 public:
  // A read timeout of 0 sets none. A socket with a timeout fails a read that
  // a signal interrupts (EINTR) instead of restarting it, so a client that
  // reads for long under load is better off with none and the test's own
  // time limit.
  explicit RelayClient(unsigned short port, const std::string& path = "/", int read_timeout_secs = 20)
      : ws_(io_) {
    namespace asio = boost::asio;
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (read_timeout_secs > 0) {
      timeval tv{read_timeout_secs, 0};
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }

  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }

  // Sends a close frame and waits for the server's.
  void close() { ws_.close(boost::beast::websocket::close_code::normal); }

  // Reads on until the server ends the connection: whether it did so before
  // the read timeout.
  bool ended_by_server() {
    try {
      for (;;) recv();
    } catch (const boost::system::system_error& e) {
      return e.code() != boost::asio::error::would_block && e.code() != boost::asio::error::timed_out;
    }
  }

  boost::json::array recv() {
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    return boost::json::parse(boost::beast::buffers_to_string(buf.data())).as_array();
  }

  // The OK answer to one EVENT: (accepted, message).
  std::pair<bool, std::string> publish(const platform::nostr::Event& event) {
    send("[\"EVENT\"," + event.to_json() + "]");
    for (;;) {
      auto msg = recv();
      if (msg.at(0).as_string() == "OK") return {msg.at(2).as_bool(), std::string(msg.at(3).as_string())};
    }
  }

  // Answers the AUTH challenge a private relay sends first, as `keys`, for
  // the relay address `relay_url`: (accepted, message) of the OK.
  std::pair<bool, std::string> authenticate(const platform::nostr::Keys& keys, const std::string& relay_url) {
    std::string challenge;
    while (challenge.empty()) {
      auto msg = recv();
      if (msg.at(0).as_string() == "AUTH") challenge = std::string(msg.at(1).as_string());
    }
    auto event =
        platform::nostr::EventBuilder(22242, "").tags({{"relay", relay_url}, {"challenge", challenge}}).sign(keys);
    if (!event) return {false, event.error().display()};
    send("[\"AUTH\"," + event->to_json() + "]");
    for (;;) {
      auto msg = recv();
      if (msg.at(0).as_string() == "OK") return {msg.at(2).as_bool(), std::string(msg.at(3).as_string())};
    }
  }

  // The events one REQ returns before its EOSE; the subscription is closed.
  std::vector<boost::json::object> query(const std::string& filter) {
    const std::string sub = "q" + std::to_string(++sub_);
    send("[\"REQ\",\"" + sub + "\"," + filter + "]");
    std::vector<boost::json::object> out;
    for (;;) {
      auto msg = recv();
      if (msg.at(0).as_string() == "EOSE") break;
      if (msg.at(0).as_string() == "EVENT") out.push_back(msg.at(2).as_object());
    }
    send("[\"CLOSE\",\"" + sub + "\"]");
    return out;
  }

  // The ids of query(filter), in the order served.
  std::vector<std::string> ids(const std::string& filter) {
    std::vector<std::string> out;
    for (const auto& e : query(filter)) out.emplace_back(e.at("id").as_string());
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int sub_ = 0;
};

}  // namespace vesk::testing
