/*
 * Fetches the metrics page with one blocking HTTP/1.1 GET over a fresh connection per call, which
 * metrics_show repeats while it polls.
 */
#include "support/sync_rig.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vesk::testing {

std::string RigServer::metrics() const {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/metrics", 11);
  req.set(bhttp::field::host, address());
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  // The overloads without an error code throw, so a refused or broken connection leaves as an
  // exception.
  bhttp::read(stream, buf, res);
  return res.body();
}

}  // namespace vesk::testing
