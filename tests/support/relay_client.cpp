/*
 * Speaks the Nostr relay protocol over one blocking WebSocket: requests go out as JSON arrays
 * built by hand, and answers come back through recv(), which parses one message per call. The
 * constructor connects and completes the handshake, so an object that exists is ready for send().
 * The methods that wait for an answer read in a loop and discard messages of other kinds, so
 * anything unrelated that arrives meanwhile is lost to later calls. Failures of the connection
 * surface as exceptions from Boost.
 */
#include "support/relay_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "platform/nostr/builder.hpp"

namespace vesk::testing {

struct RelayClient::Connection {
  // Declared before the stream, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

RelayClient::RelayClient(unsigned short port, const std::string& path, int read_timeout_secs)
    : c_(std::make_unique<Connection>()) {
  namespace asio = boost::asio;
  c_->ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Small frames go at once: a REQ right after a CLOSE would otherwise wait
  // for the server's delayed ACK of the CLOSE.
  c_->ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  if (read_timeout_secs > 0) {
    timeval tv{read_timeout_secs, 0};
    ::setsockopt(c_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  c_->ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

// Defined here because unique_ptr needs the complete Connection type to delete it.
RelayClient::~RelayClient() = default;

void RelayClient::send(const std::string& text) { c_->ws.write(boost::asio::buffer(text)); }

void RelayClient::close() { c_->ws.close(boost::beast::websocket::close_code::normal); }

void RelayClient::drop(bool reset) {
  auto& socket = c_->ws.next_layer();
  if (reset) {
    // Linger on with zero seconds makes close discard unsent data and send an RST.
    linger now{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  // Takes the close error without looking at it, so dropping a broken connection does not throw.
  boost::system::error_code ec;
  socket.close(ec);
}

void RelayClient::send_unmasked(const std::string& text) {
  // FIN and text opcode, then a 7-bit length with the mask bit clear.
  const std::string body = text.substr(0, 125);
  std::string frame{'\x81', static_cast<char>(body.size())};
  frame += body;
  boost::asio::write(c_->ws.next_layer(), boost::asio::buffer(frame));
}

bool RelayClient::ended_by_server() {
  try {
    for (;;) recv();
  } catch (const boost::system::system_error& e) {
    return e.code() != boost::asio::error::would_block && e.code() != boost::asio::error::timed_out;
  }
}

boost::json::array RelayClient::recv() {
  boost::beast::flat_buffer buf;
  c_->ws.read(buf);
  return boost::json::parse(boost::beast::buffers_to_string(buf.data())).as_array();
}

// The first OK ends the wait whichever event id it names, so no earlier OK may still be unread.
std::pair<bool, std::string> RelayClient::publish(const platform::nostr::Event& event) {
  send("[\"EVENT\"," + event.to_json() + "]");
  for (;;) {
    auto msg = recv();
    if (msg.at(0).as_string() == "OK") return {msg.at(2).as_bool(), std::string(msg.at(3).as_string())};
  }
}

std::pair<bool, std::string> RelayClient::authenticate(const platform::nostr::Keys& keys,
                                                       const std::string& relay_url) {
  std::string challenge;
  while (challenge.empty()) {
    auto msg = recv();
    if (msg.at(0).as_string() == "AUTH") challenge = std::string(msg.at(1).as_string());
  }
  auto event =
      platform::nostr::EventBuilder(22242, "").tags({{"relay", relay_url}, {"challenge", challenge}}).sign(keys);
  // A signing failure is returned like a refusal, with nothing sent to the server.
  if (!event) return {false, event.error().display()};
  send("[\"AUTH\"," + event->to_json() + "]");
  for (;;) {
    auto msg = recv();
    if (msg.at(0).as_string() == "OK") return {msg.at(2).as_bool(), std::string(msg.at(3).as_string())};
  }
}

std::vector<boost::json::object> RelayClient::query(const std::string& filter) {
  // A fresh id for each call, q1 then q2, tells this query's messages from late ones of the one
  // before.
  const std::string sub = "q" + std::to_string(++sub_);
  // The filter is pasted in unquoted, so it must already be JSON text.
  send("[\"REQ\",\"" + sub + "\"," + filter + "]");
  std::vector<boost::json::object> out;
  for (;;) {
    auto msg = recv();
    // A live event of an earlier query may still come in until its CLOSE is
    // read: only this subscription's events count.
    if (msg.at(0).as_string() == "EOSE" && msg.at(1).as_string() == sub) break;
    if (msg.at(0).as_string() == "EVENT" && msg.at(1).as_string() == sub) out.push_back(msg.at(2).as_object());
  }
  send("[\"CLOSE\",\"" + sub + "\"]");
  return out;
}

std::vector<std::string> RelayClient::ids(const std::string& filter) {
  std::vector<std::string> out;
  for (const auto& e : query(filter)) out.emplace_back(e.at("id").as_string());
  return out;
}

}  // namespace vesk::testing
