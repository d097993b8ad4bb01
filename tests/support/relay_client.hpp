#pragma once
// A WebSocket client of our relay for integration tests, with a read
// deadline, so a silent server fails the test instead of hanging it.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::testing {

class RelayClient {
 public:
  explicit RelayClient(unsigned short port) : ws_(io_) {
    namespace asio = boost::asio;
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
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
  // The ids of the events one REQ returns before its EOSE.
  std::vector<std::string> ids(const std::string& filter) {
    send("[\"REQ\",\"q" + std::to_string(++sub_) + "\"," + filter + "]");
    std::vector<std::string> out;
    for (;;) {
      auto msg = recv();
      if (msg.at(0).as_string() == "EOSE") break;
      if (msg.at(0).as_string() == "EVENT") out.emplace_back(msg.at(2).as_object().at("id").as_string());
    }
    send("[\"CLOSE\",\"q" + std::to_string(sub_) + "\"]");
    return out;
  }

 private:
  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int sub_ = 0;
};

}  // namespace vesk::testing
